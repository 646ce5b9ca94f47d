#include "frame/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "frame/platform.h"

namespace zeltourl {
namespace {

std::atomic<TraceSink> current_sink{nullptr};

}  // namespace

TraceSink SetTraceSink(TraceSink sink) { return current_sink.exchange(sink); }

#if ZELTOURL_TRACE
void TraceReport(const char* format, ...) {
  // Messages carry caller text of any length, so the buffer is sized to fit.
  char small[512];
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string large;
  const char* message = small;
  if (length >= static_cast<int>(sizeof small)) {
    large.resize(static_cast<std::size_t>(length));
    std::vsnprintf(large.data(), large.size() + 1, format, again);
    message = large.c_str();
  }
  va_end(again);
  if (length < 0) {
    return;
  }
  const TraceSink sink = current_sink.load();
  if (sink != nullptr) {
    sink(message);
  } else {
    platform::DebugOutput(message);
  }
}
#endif

}  // namespace zeltourl
