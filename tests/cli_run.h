// Running the zeltourl command as a user runs it: through the shell, as a
// child process that a test signals or limits, and on a pseudo-terminal.
#ifndef ZELTOURL_TESTS_CLI_RUN_H
#define ZELTOURL_TESTS_CLI_RUN_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/test_server.h"

namespace cli_testing {

struct CliRun {
  int status;
  std::string output;  // standard output, then standard error
  std::string out;     // standard output
  std::string err;     // standard error
};

// Where and with what environment the command runs.
struct Place {
  Place(std::string folder = "", std::vector<std::string> variables = {})
      : cwd(std::move(folder)), env(std::move(variables)) {}

  std::string cwd;               // "" for the test's own
  std::vector<std::string> env;  // NAME=VALUE, added
  // Without the capabilities that let root write any file, so that a file's
  // permission bits hold for it as for any user.
  bool unprivileged = false;
  std::string standard_output;  // a path for standard output instead of a file read back
  std::string standard_input;   // a path for standard input instead of /dev/null
};

// A reply that comes after `delay`, so that the transfer lasts that long.
testing_support::TestServer::Handler Slow(testing_support::Reply reply,
                                          std::chrono::milliseconds delay);

// The exit status of a child that ended, or -1 when a signal ended it.
int ExitOf(int status);

// Runs the command to its end with standard input from /dev/null.
CliRun Cli(const std::vector<std::string>& args, const Place& place = {});

// The folder's entries, without those the test made itself.
std::vector<std::string> Leftovers(const testing_support::TempDir& dir,
                                   const std::vector<std::string>& own);

// Every path under a folder, relative to it, its subfolders' entries too.
std::vector<std::string> Tree(const std::string& folder);

std::string RealPath(const std::string& path);

// Waits until `ready` holds, checking every 10 ms for at most `limit`;
// false when it never did.
bool WaitFor(const std::function<bool()>& ready,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

// What the child inherits beyond its arguments.
struct Inherited {
  std::vector<int> ignored_signals;  // set to SIG_IGN before exec
  long long file_size_limit = 0;     // RLIMIT_FSIZE in bytes, SIGXFSZ ignored; 0: none
  Place place;
  long long memory_limit = 0;  // RLIMIT_AS in bytes; 0: none
};

// The command started as a child process, which a test can signal while it
// runs; killed when it is still running at the end of the scope.
class Running {
 public:
  explicit Running(const std::vector<std::string>& args, const Inherited& inherited = {});
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the end, at most 30 s, and gives the raw wait status.
  int Wait();
  std::string out() const;
  std::string err() const;

 private:
  std::unique_ptr<testing_support::TempDir> streams_;
  pid_t pid_ = -1;
  bool waited_ = false;
};

// An option as a command's --help lists it: "  -d, --data PARAMS  ..." or
// "      --url URL  ...".
struct HelpOption {
  std::string short_name;  // "-d", or ""
  std::string name;        // "--data"
  std::string value;       // "PARAMS", or "" for a flag
};

std::vector<HelpOption> HelpOptions(const std::string& help);

struct TerminalRun {
  int status = -1;
  std::string screen;  // what the terminal received
};

// Runs the command with a pseudo-terminal as its standard input, output and
// error, reading until it closes; every wait is bounded. Once the screen
// shows `prompt`, `typed` is typed on the terminal.
TerminalRun OnTerminal(const std::vector<std::string>& args, const std::string& prompt = "",
                       const std::string& typed = "");

}  // namespace cli_testing

#endif
