// The reference server, zeltourl-server, run as a process of its own on a
// free loopback port with a root folder the test owns.
#ifndef ZELTOURL_TESTS_REFERENCE_SERVER_H
#define ZELTOURL_TESTS_REFERENCE_SERVER_H

#include <sys/types.h>

#include <string>

namespace testing_support {

class ReferenceServer {
 public:
  ReferenceServer(const std::string& program, const std::string& root, const std::string& log);
  ~ReferenceServer();
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;

  // "http://127.0.0.1:PORT", empty when the server did not start.
  const std::string& base() const { return base_; }
  // Stops it with SIGTERM; false when it had to be killed.
  bool Stop();

 private:
  pid_t pid_ = -1;
  std::string base_;
};

}  // namespace testing_support

#endif
