#include "frame/trace.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "frame/platform.h"

namespace zeltourl {
namespace {

std::atomic<TraceSink> current_sink{nullptr};

}  // namespace

TraceSink SetTraceSink(TraceSink sink) { return current_sink.exchange(sink); }

#if ZELTOURL_TRACE
void TraceReport(const char* format, ...) noexcept {
  // Messages carry caller text of any length, so the buffer is sized to fit.
  char small[512];
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  try {
    std::string large;
    const char* message = small;
    if (length >= static_cast<int>(sizeof small)) {
      large.resize(static_cast<std::size_t>(length));
      std::vsnprintf(large.data(), large.size() + 1, format, again);
      message = large.c_str();
    }
    if (length >= 0) {
      const TraceSink sink = current_sink.load();
      if (sink != nullptr) {
        sink(message);
      } else {
        platform::DebugOutput(message);
      }
    }
  } catch (...) {
    // Dropped: the trace must never fail a call.
  }
  va_end(again);
}

std::string WithoutPassword(std::string_view url) {
  // A "://" counts as the scheme's end only before anything that ends a
  // scheme; one in a query is text.
  const std::size_t scheme = url.find("://");
  const bool has_scheme = scheme != std::string_view::npos && scheme < url.find_first_of("/?#@");
  const std::size_t start = has_scheme ? scheme + 3 : 0;
  // The userinfo ends at the last "@" before the path. A "?" or "#" in a
  // password is not taken for the end of the host: masking too much is
  // harmless, a password shown is not.
  const std::size_t end = std::min(url.find('/', start), url.size());
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) {
    return std::string(url);
  }
  const std::size_t colon = url.find(':', start);
  if (colon >= at) {
    return std::string(url);
  }
  std::string masked(url.substr(0, colon + 1));
  masked += "***";
  masked += url.substr(at);
  return masked;
}
#endif

}  // namespace zeltourl
