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
  std::string store;  // a TrustStore's folder, seen as the system's; "" for none
  std::string proxy;
  int proxy_port = 0;
  std::string url;
  std::string sFileOut;
};

// The download's result; kHostFailed when the program could not run, could
// not make its namespace, or still ran after the limit (it is then killed),
// and then WHY, when given, says which.
constexpr int32_t kHostFailed = -1000;

inline std::string HostFailure(int status) {
  switch (status) {
    case 200:
      return "download_host was called with other arguments";
    case 201:
      return "download_host could not be started";
    case 202:
      return "download_host could not make a mount namespace of its own (unshare needs root)";
    case 203:
      return "download_host could not make its mounts private: \"/\" is not a mount point "
             "(a chroot?); run the tests where / is mounted";
    case 204:
      return "download_host could not bind the test's CA store over the system's "
             "/etc/ssl/certs and /usr/local/share/ca-certificates";
    default:
      return "download_host exited with " + std::to_string(status);
  }
}

inline int32_t DownloadInOwnProcess(const HostedDownload& call, std::chrono::seconds limit,
                                    std::string* why = nullptr) {
  const std::string port = std::to_string(call.proxy_port);
  const pid_t child = fork();
  if (child == 0) {
    // Only exec here: a lock another thread held at the fork stays held.
    execl(ZELTOURL_DOWNLOAD_HOST, ZELTOURL_DOWNLOAD_HOST, call.store.c_str(), call.proxy.c_str(),
          port.c_str(), call.url.c_str(), call.sFileOut.c_str(), static_cast<char*>(nullptr));
    _exit(201);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      // The program exits with the result's low byte, 200 to 204 for itself.
      if (!WIFEXITED(status)) {
        if (why != nullptr) {
          *why = "download_host ended by signal " + std::to_string(WTERMSIG(status));
        }
        return kHostFailed;
      }
      if (WEXITSTATUS(status) >= 200 && WEXITSTATUS(status) <= 204) {
        if (why != nullptr) {
          *why = HostFailure(WEXITSTATUS(status));
        }
        return kHostFailed;
      }
      return WEXITSTATUS(status) == 0xff ? ZELTOURL_FILE_ERROR : WEXITSTATUS(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  if (why != nullptr) {
    *why = "the download did not return within " + std::to_string(limit.count()) + " s";
  }
  return kHostFailed;
}

}  // namespace testing_support

#endif
