// A real proxy server from the system's packages, started for the tests on a
// free loopback port with a generated configuration and stopped afterwards.
#ifndef ZELTOURL_TESTS_PROXY_PROCESS_H
#define ZELTOURL_TESTS_PROXY_PROCESS_H

#include <gtest/gtest.h>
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

// A test suite around one proxy process, started once for the suite.
// Without the proxy's programs its tests are skipped, or fail where the
// proxies are required.
template <class Suite>
class ProxySuite : public ::testing::Test {
 protected:
  // missing: why the proxy can't run here (a program not installed), or "".
  static void StartProxy(const std::string& missing, const ProxyProcess::Configure& configure) {
    missing_ = missing;
    if (missing.empty()) {
      proxy_ = new ProxyProcess;
      why_not_ = proxy_->Start(configure);
    }
  }
  static void TearDownTestSuite() {
    delete proxy_;
    proxy_ = nullptr;
  }
  void SetUp() override {
    if (proxy_ == nullptr) {
      if (ProxiesRequired()) {
        FAIL() << missing_;
      }
      GTEST_SKIP() << missing_;
    }
    ASSERT_EQ(why_not_, "");
  }

  static inline ProxyProcess* proxy_ = nullptr;
  static inline std::string why_not_;
  static inline std::string missing_;
};

}  // namespace testing_support

#endif
