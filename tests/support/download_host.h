// A download made by tests/download_host.c, a program of its own: the test
// program has threads, so a forked child of it must not call the library.
#ifndef ZELTOURL_TESTS_DOWNLOAD_HOST_H
#define ZELTOURL_TESTS_DOWNLOAD_HOST_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "ZELTOurl.h"

namespace testing_support {

struct HostedDownload {
  std::string bundle;  // a CA bundle to trust in a mount namespace; "" for none
  std::string proxy;
  int proxy_port = 0;
  std::string url;
  std::string sFileOut;
};

// The download's result; kHostFailed when the program could not run, could
// not make its namespace, or still ran after the limit (it is then killed).
constexpr int32_t kHostFailed = -1000;

inline int32_t DownloadInOwnProcess(const HostedDownload& call, std::chrono::seconds limit) {
  const std::string port = std::to_string(call.proxy_port);
  const pid_t child = fork();
  if (child == 0) {
    // Only exec here: a lock another thread held at the fork stays held.
    execl(ZELTOURL_DOWNLOAD_HOST, ZELTOURL_DOWNLOAD_HOST, call.bundle.c_str(), call.proxy.c_str(),
          port.c_str(), call.url.c_str(), call.sFileOut.c_str(), static_cast<char*>(nullptr));
    _exit(201);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      // The program exits with the result's low byte, 200 and 201 for itself.
      if (!WIFEXITED(status) || WEXITSTATUS(status) == 200 || WEXITSTATUS(status) == 201) {
        return kHostFailed;
      }
      return WEXITSTATUS(status) == 0xff ? ZELTOURL_FILE_ERROR : WEXITSTATUS(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return kHostFailed;
}

}  // namespace testing_support

#endif
