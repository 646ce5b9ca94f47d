/*
 * Builds a copy of the system's CA folders, adds a certificate to it, and wraps commands so that
 * they see the copy in the system's place. RunCommand forks and waits for each step, and a failed
 * step leaves ok_ false. Inside just builds an argument list; nothing is mounted until that list
 * is run.
 */
#include "support/trust_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace testing_support {
namespace {

// Binds the store's two folders over the system's, then runs the rest.
const char kBindBoth[] =
    "mount --bind \"$0/certs\" /etc/ssl/certs && "
    "mount --bind \"$0/local\" /usr/local/share/ca-certificates && exec \"$@\"";

}  // namespace

int RunCommand(const std::vector<std::string>& command, int limit_seconds) {
  std::vector<char*> argv;
  for (const std::string& word : command) {
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  // execvp reads up to a null pointer. The list is complete before fork, since allocating in the
  // child could hang on a lock another thread held.
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // Only exec here: the test program has threads.
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv.data());
    // Reached when execvp fails; 127 is the shell's status for a command not found.
    _exit(127);
  }
  if (child < 0) {
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(child, SIGKILL);
  // Collects the killed child, which would otherwise stay a zombie.
  waitpid(child, nullptr, 0);
  return -1;
}

TrustStore::TrustStore(const std::string& ca_pem, Added added) {
  const std::string certs = dir_.File("certs");
  const std::string local = dir_.File("local");
  ok_ = RunCommand({"cp", "-a", "/etc/ssl/certs", certs}, 60) == 0 &&
        RunCommand({"cp", "-a", "/usr/local/share/ca-certificates", local}, 60) == 0;
  if (!ok_) {
    return;
  }
  if (added == Added::kByUpdate) {
    ok_ = RunCommand({"cp", ca_pem, local + "/zeltourl-test-ca.crt"}, 60) == 0 &&
          RunCommand(Inside({"update-ca-certificates"}), 120) == 0;
  } else {
    const std::string append = "cat \"$0\" >> \"$1\"";
    ok_ = RunCommand({"sh", "-c", append, ca_pem, certs + "/ca-certificates.crt"}, 60) == 0;
  }
}

std::vector<std::string> TrustStore::Inside(const std::vector<std::string>& command) const {
  // sh -c takes the word after its script as $0, here the store's folder, and the words after that
  // as "$@", the command to exec.
  std::vector<std::string> line = {"unshare", "--mount", "--propagation", "private",
                                   "sh",      "-c",      kBindBoth,       dir_.path()};
  line.insert(line.end(), command.begin(), command.end());
  return line;
}

}  // namespace testing_support
