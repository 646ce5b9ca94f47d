// Collects the library's trace messages while it is in scope.
#ifndef ZELTOURL_TESTS_TRACE_CAPTURE_H
#define ZELTOURL_TESTS_TRACE_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "frame/trace.h"

namespace testing_support {

class TraceCapture {
 public:
  TraceCapture() {
    {
      std::lock_guard<std::mutex> lock(Mutex());
      Messages().clear();
    }
    previous_ = zeltourl::SetTraceSink(&Collect);
  }
  ~TraceCapture() { zeltourl::SetTraceSink(previous_); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(Mutex());
    return Messages();
  }

 private:
  static void Collect(const char* message) {
    std::lock_guard<std::mutex> lock(Mutex());
    Messages().emplace_back(message);
  }
  static std::vector<std::string>& Messages() {
    static std::vector<std::string> messages;
    return messages;
  }
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }

  zeltourl::TraceSink previous_;
};

}  // namespace testing_support

#endif
