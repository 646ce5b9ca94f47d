/*
 * Runs a proxy program as a child process for the tests and finds such programs on the machine.
 * Start takes a free port, has the caller turn it into a command line, forks, and polls until the
 * port accepts a connection, the child exits or time runs out. A failed attempt is cleaned up and
 * retried with a new port and a new log. pid_ is set only once the proxy is up and is -1
 * otherwise, which is how Stop knows whether there is anything to end.
 */
#include "support/proxy_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/files.h"
#include "support/test_server.h"

namespace testing_support {
namespace {

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// True also means the child has been reaped, so a later call for the same pid gives false; callers
// must act on the first true.
bool Exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/local/sbin";
  std::size_t start = 0;
  while (start <= path.size()) {
    // The last entry has no colon after it, so npos is cut down to the path's length. Empty
    // entries are skipped by the test on end > start.
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string candidate = path.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return {};
}

bool ProxiesRequired() {
  const char* value = std::getenv("ZELTOURL_REQUIRE_PROXIES");
  return value != nullptr && std::string(value) == "1";
}

// The body runs before dir_ is destroyed, so the proxy has ended when its folder is removed.
ProxyProcess::~ProxyProcess() { Stop(); }

// With a proxy already running the loop is not entered, and the result is empty as for a success.
std::string ProxyProcess::Start(const Configure& configure) {
  std::string why;
  // The free port may be taken between the probe and the start; try again.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    const int port = UnusedPort();
    const std::vector<std::string> command = configure(dir_, port);
    const std::string log = dir_.File("proxy-" + std::to_string(attempt) + ".log");
    // Built before fork: the child of a threaded process may not allocate.
    std::vector<char*> argv;
    for (const std::string& arg : command) {
      // The pointers refer to the strings in command, which must stay unchanged until the exec.
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      execv(argv[0], argv.data());
      // Reached only when execv fails. The parent then sees the exit and need not wait out the
      // deadline.
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool up = false;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Accepts(port)) {
        up = true;
        break;
      }
      if (Exited(pid)) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (up) {
      pid_ = pid;
      port_ = port;
      return {};
    }
    // A child seen to exit is already reaped and its pid may belong to another process, so only
    // one still running is killed.
    if (!exited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    // The log's folder goes with the test; what the proxy said is kept here.
    std::string said = ReadFile(log);
    constexpr std::size_t kShown = 4000;
    if (said.size() > kShown) {
      said = "..." + said.substr(said.size() - kShown);
    }
    why = command[0] + " did not start; its log:\n" + (said.empty() ? "(empty)\n" : said);
  }
  return why;
}

void ProxyProcess::Stop() {
  if (pid_ < 0) {
    return;
  }
  // SIGTERM lets the proxy shut down by itself; after ten seconds it is killed and reaped.
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Exited(pid_)) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

}  // namespace testing_support
