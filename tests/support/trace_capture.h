// Every trace message of a test process is recorded, so that tests can read
// what a call traced and so that, at the end, no message holds a secret.
#ifndef ZELTOURL_TESTS_TRACE_CAPTURE_H
#define ZELTOURL_TESTS_TRACE_CAPTURE_H

#include <cstddef>
#include <string>
#include <vector>

namespace testing_support {

// Routes the library's trace to the recorder; done once, by the tests' main.
void InstallTraceRecorder();

// A proxy password a test hands to the library: it must never be traced.
const std::string& Secret(const std::string& password);

// The recorded messages that hold a registered secret.
std::vector<std::string> MessagesWithSecrets();

// Drops the trace while it is in scope, for long runs that would otherwise
// fill the recorder; only for calls that hand the library no password.
class TraceSilence {
 public:
  TraceSilence();
  ~TraceSilence();
  TraceSilence(const TraceSilence&) = delete;
  TraceSilence& operator=(const TraceSilence&) = delete;
};

// The messages traced while it is in scope.
class TraceCapture {
 public:
  TraceCapture();
  std::vector<std::string> messages() const;

 private:
  std::size_t start_;
};

}  // namespace testing_support

#endif
