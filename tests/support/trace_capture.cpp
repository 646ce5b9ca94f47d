/*
 * Keeps one process-wide list of trace messages and one of secrets, both guarded by the same
 * mutex. Record, installed as the library's sink, appends to the first, and Secret to the second.
 * MessagesWithSecrets searches one for the other, and a TraceCapture remembers how long the
 * message list was when it was made.
 */
#include "support/trace_capture.h"

#include <mutex>

#include "frame/trace.h"

namespace testing_support {
namespace {

std::mutex& Mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::string>& Messages() {
  static std::vector<std::string> messages;
  return messages;
}

std::vector<std::string>& Secrets() {
  static std::vector<std::string> secrets;
  return secrets;
}

void Record(const char* message) {
  std::lock_guard<std::mutex> lock(Mutex());
  Messages().emplace_back(message);
}

}  // namespace

void InstallTraceRecorder() { zeltourl::SetTraceSink(&Record); }

const std::string& Secret(const std::string& password) {
  std::lock_guard<std::mutex> lock(Mutex());
  Secrets().push_back(password);
  return password;
}

std::vector<std::string> MessagesWithSecrets() {
  std::lock_guard<std::mutex> lock(Mutex());
  std::vector<std::string> found;
  for (const std::string& message : Messages()) {
    for (const std::string& secret : Secrets()) {
      // Any string contains the empty one, so an empty secret would match each message.
      if (!secret.empty() && message.find(secret) != std::string::npos) {
        found.push_back(message);
      }
    }
  }
  return found;
}

TraceSilence::TraceSilence() {
  zeltourl::SetTraceSink([](const char*) {});
}

TraceSilence::~TraceSilence() { zeltourl::SetTraceSink(&Record); }

TraceCapture::TraceCapture() {
  std::lock_guard<std::mutex> lock(Mutex());
  // An index rather than an iterator, which a later append could invalidate.
  start_ = Messages().size();
}

std::vector<std::string> TraceCapture::messages() const {
  std::lock_guard<std::mutex> lock(Mutex());
  return {Messages().begin() + static_cast<std::ptrdiff_t>(start_), Messages().end()};
}

}  // namespace testing_support
