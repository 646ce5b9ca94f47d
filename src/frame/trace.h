// The diagnostic trace: one printf-style message at a time, passed unchanged
// to the platform's debug output. Nothing reads it back and no result
// depends on it; a build with ZELTOURL_TRACE=0 leaves it out entirely.
#ifndef ZELTOURL_FRAME_TRACE_H
#define ZELTOURL_FRAME_TRACE_H

#include <string>
#include <string_view>

namespace zeltourl {

using TraceSink = void (*)(const char* message);

#if ZELTOURL_TRACE
// Never throws: a message that can't be built is dropped.
void TraceReport(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

// A URL or proxy text as it may be traced: a password written into it
// (scheme://user:password@host) is replaced by "***".
std::string WithoutPassword(std::string_view url);
#else
inline void TraceReport(const char* /*format*/, ...) noexcept {}
inline std::string WithoutPassword(std::string_view /*url*/) { return {}; }
#endif

// Sends the trace somewhere else, for tests that read it; null restores the
// platform's channel. Returns the sink that was in place.
TraceSink SetTraceSink(TraceSink sink);

}  // namespace zeltourl

#endif
