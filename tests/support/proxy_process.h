// A real proxy server from the system's packages, started for the tests on a
// free loopback port with a generated configuration and stopped afterwards.
#ifndef ZELTOURL_TESTS_PROXY_PROCESS_H
#define ZELTOURL_TESTS_PROXY_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/files.h"

namespace testing_support {

class ProxyProcess {
 public:
  // Makes the configuration for a port, and the command line for it.
  using Configure = std::function<std::vector<std::string>(const TempDir& dir, int port)>;

  ProxyProcess() = default;
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  // Starts the program and waits until it accepts connections. Returns an
  // explanation when it can't, empty on success.
  std::string Start(const Configure& configure);
  void Stop();

  int port() const { return port_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The full path of a program, looked up in PATH and the sbin folders; empty
// when it is not installed.
std::string FindProgram(const std::string& name);

// True when missing proxy programs must fail the tests instead of skipping
// them (ZELTOURL_REQUIRE_PROXIES=1, as CI sets it).
bool ProxiesRequired();

}  // namespace testing_support

#endif
