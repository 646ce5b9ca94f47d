/*
 * Runs a server program as a child process, learns its address from what it prints, and stops it
 * again. The constructor reads the child's standard output through a pipe until a whole line has
 * come, and takes the port from it. A failed start does not throw but leaves base_ empty, so
 * callers must check base() first.
 */
#include "support/reference_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

namespace testing_support {

ReferenceServer::ReferenceServer(const std::string& program, const std::string& root,
                                 const std::string& log) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // dup2's copy does not inherit close-on-exec, so descriptor 1 survives the exec while the
    // pipe's own two ends close.
    dup2(out[1], 1);
    const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    execl(program.c_str(), program.c_str(), "--port", "0", "--root", root.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's write end closed, a child that dies early gives end of file, and the loop
  // below stops without waiting out the deadline.
  close(out[1]);
  // The first line names the port; wait for it, but not for ever.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{out[0], POLLIN, 0};
    if (poll(&entry, 1, 100) > 0) {
      char buffer[256];
      const ssize_t got = read(out[0], buffer, sizeof buffer);
      if (got <= 0) {
        break;
      }
      line.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(out[0]);
  std::smatch match;
  if (std::regex_search(line, match, std::regex("http://127\\.0\\.0\\.1:(\\d+)/"))) {
    base_ = "http://127.0.0.1:" + match[1].str();
  }
}

ReferenceServer::~ReferenceServer() { Stop(); }

bool ReferenceServer::Stop() {
  if (pid_ <= 0) {
    return true;
  }
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  bool stopped = true;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      stopped = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After an explicit Stop, the destructor's call returns at once.
  pid_ = -1;
  return stopped;
}

}  // namespace testing_support
