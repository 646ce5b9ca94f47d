// The diagnostic trace: one printf-style message at a time, passed unchanged
// to the platform's debug output. Nothing reads it back and no result
// depends on it; a build with ZELTOURL_TRACE=0 leaves it out entirely.
#ifndef ZELTOURL_FRAME_TRACE_H
#define ZELTOURL_FRAME_TRACE_H

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "shared/rules.h"

namespace zeltourl {

using TraceSink = void (*)(const char* message);

#if ZELTOURL_TRACE
// Never throws: a message that can't be built is dropped.
void TraceReport(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

// Called as the library loads and as each operation call starts: until the
// platform's channel has been seen once, asks with one system call whether
// it is there. Messages go to it once it has been seen, for good, and
// nowhere before: where nothing ever takes them, they cost no system call.
// Never throws.
void TraceFindChannel() noexcept;

// A URL or proxy text as it may be traced: the password that PasswordIn
// finds in it is replaced by "***".
std::string WithoutPassword(std::string_view url);
#else
inline void TraceReport(const char* /*format*/, ...) noexcept {}
inline void TraceFindChannel() noexcept {}
inline std::string WithoutPassword(std::string_view /*url*/) { return {}; }
#endif

// text with each secret, as given, percent-decoded and percent-encoded the
// way libcurl encodes credentials, replaced by "***" wherever it occurs,
// the longest match first. Empty secrets are skipped. A text that was cut
// (cut_short: libcurl's error buffer was full) may end inside a secret: an
// end that is the start of one is masked too.
std::string WithoutSecrets(std::string_view text, std::initializer_list<std::string_view> secrets,
                           bool cut_short = false);

// libcurl's description of a failed transfer as it may be traced: the
// passwords that PasswordIn finds in the URL and in the proxy text, and the
// proxy password, masked by WithoutSecrets.
std::string ErrorTextWithoutPasswords(std::string_view error, bool cut_short, std::string_view url,
                                      std::string_view proxy, std::string_view proxy_password);

// Sends the trace somewhere else, for tests that read it; null restores the
// platform's channel. Returns the sink that was in place.
TraceSink SetTraceSink(TraceSink sink);

// Hands every message to `copy` as well, just before the platform's channel
// gets it, whether or not anything takes that channel; null stops the
// copies. A sink set with SetTraceSink gets the messages instead of both.
// Returns the copy that was in place.
TraceSink SetTraceCopy(TraceSink copy);

}  // namespace zeltourl

#endif
