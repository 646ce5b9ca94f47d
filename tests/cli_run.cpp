/*
 * Starts the command in three ways, through a shell, by fork and exec, or on a pseudo-terminal,
 * and collects its exit status and what it wrote. Cli and OnTerminal return after the child has
 * ended, while a Running object leaves it going until Wait or the destructor reaps it. The first
 * two ways send the streams to files in a temporary folder, which has to exist until they are
 * read; the terminal's output is read live. The other helpers give tests something to compare:
 * folder listings, a polled condition, the options in a help text.
 */
#include "cli_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace cli_testing {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;

std::string Quoted(const std::string& arg) {
  std::string quoted = "'";
  for (const char c : arg) {
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // one and opens it again: it's becomes 'it'\''s'.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

std::string ReadIfThere(const std::string& path) {
  // A child that has only just been forked may not have created its output file yet; that reads as
  // empty.
  return testing_support::Exists(path) ? ReadFile(path) : std::string();
}

}  // namespace

testing_support::TestServer::Handler Slow(testing_support::Reply reply,
                                          std::chrono::milliseconds delay) {
  // Reply and delay are captured by copy, since the handler is called after Slow has returned.
  return [reply, delay](const testing_support::Request&) {
    std::this_thread::sleep_for(delay);
    return reply;
  };
}

int ExitOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

CliRun Cli(const std::vector<std::string>& args, const Place& place) {
  TempDir streams;
  std::string command = place.cwd.empty() ? "" : "cd " + Quoted(place.cwd) + " && ";
  // exec replaces the shell, so the status that system returns is the command's own, a death by
  // signal included.
  command += "exec env";
  for (const std::string& variable : place.env) {
    command += " " + Quoted(variable);
  }
  if (place.unprivileged) {
    // Dropped from both sets, because a program that root executes regains whatever its bounding
    // or inheritable set still holds.
    command +=
        " setpriv --bounding-set=-dac_override,-dac_read_search"
        " --inh-caps=-dac_override,-dac_read_search";
  }
  command += " " ZELTOURL_CLI;
  for (const std::string& arg : args) {
    command += " " + Quoted(arg);
  }
  // The redirections belong to the command after cd, so a relative path in place is resolved in
  // place.cwd.
  command += " >" +
             Quoted(place.standard_output.empty() ? streams.File("out") : place.standard_output) +
             " 2>" + Quoted(streams.File("err")) + " <" +
             Quoted(place.standard_input.empty() ? "/dev/null" : place.standard_input);
  const int status = std::system(command.c_str());
  CliRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, "",
             place.standard_output.empty() ? ReadFile(streams.File("out")) : "",
             ReadFile(streams.File("err"))};
  run.output = run.out + run.err;
  return run;
}

std::vector<std::string> Leftovers(const TempDir& dir, const std::vector<std::string>& own) {
  std::vector<std::string> left;
  for (const std::string& name : dir.List()) {
    if (std::find(own.begin(), own.end(), name) == own.end()) {
      left.push_back(name);
    }
  }
  return left;
}

std::vector<std::string> Tree(const std::string& folder) {
  std::vector<std::string> paths;
  std::error_code error;
  // The error_code forms do not throw: a folder that cannot be opened gives an empty list.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    paths.push_back(std::filesystem::relative(it->path(), folder, error).string());
  }
  // Directory order is unspecified; sorting lets tests compare the list directly.
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  // A path that does not resolve is returned unchanged.
  std::string result = real != nullptr ? real : path;
  std::free(real);
  return result;
}

bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it is checked at least once even with a limit
  // of zero, and once more after the last sleep.
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

Running::Running(const std::vector<std::string>& args, const Inherited& inherited)
    : streams_(std::make_unique<TempDir>()) {
  // Everything the child needs is made before fork: another thread of the
  // test may hold the allocator's lock at that moment.
  const std::string out = streams_->File("out");
  const std::string err = streams_->File("err");
  // These arrays only borrow the strings' memory; args and inherited outlive the execve call that
  // reads them.
  std::vector<char*> argv = {const_cast<char*>(ZELTOURL_CLI)};
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    envp.push_back(*variable);
  }
  for (const std::string& variable : inherited.place.env) {
    envp.push_back(const_cast<char*>(variable.c_str()));
  }
  envp.push_back(nullptr);
  const rlimit limit{static_cast<rlim_t>(inherited.file_size_limit),
                     static_cast<rlim_t>(inherited.file_size_limit)};
  const rlimit memory{static_cast<rlim_t>(inherited.memory_limit),
                      static_cast<rlim_t>(inherited.memory_limit)};
  pid_ = fork();
  // The parent leaves here, and so does a failed fork, with pid_ at -1.
  if (pid_ != 0) {
    return;
  }
  const int null = open("/dev/null", O_RDONLY);
  const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (null < 0 || out_fd < 0 || err_fd < 0 || dup2(null, STDIN_FILENO) < 0 ||
      dup2(out_fd, STDOUT_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0 ||
      (!inherited.place.cwd.empty() && chdir(inherited.place.cwd.c_str()) != 0)) {
    // _exit skips the exit handlers and stdio buffers copied from the test process, which must not
    // run or be flushed twice.
    _exit(127);
  }
  // The test's own dispositions are not the child's: only those asked for
  // are ignored.
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    signal(signal_number, SIG_DFL);
  }
  for (const int signal_number : inherited.ignored_signals) {
    // An ignored signal stays ignored across exec, whereas a handler would be reset.
    signal(signal_number, SIG_IGN);
  }
  if (inherited.file_size_limit > 0) {
    // With the signal ignored, a write past the limit fails with EFBIG instead of ending the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (inherited.memory_limit > 0) {
    setrlimit(RLIMIT_AS, &memory);
  }
  execve(ZELTOURL_CLI, argv.data(), envp.data());
  _exit(127);
}

Running::~Running() {
  // A reaped pid may already belong to another process, and kill with -1 would reach every process
  // it may signal; both are ruled out here.
  if (pid_ > 0 && !waited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int Running::Wait() {
  int status = 0;
  const bool ended =
      WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(30));
  if (!ended) {
    ADD_FAILURE() << "zeltourl did not end";
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  waited_ = true;
  return status;
}

std::string Running::out() const { return ReadIfThere(streams_->File("out")); }
std::string Running::err() const { return ReadIfThere(streams_->File("err")); }

std::vector<HelpOption> HelpOptions(const std::string& help) {
  std::vector<HelpOption> options;
  std::size_t at = 0;
  while ((at = help.find('\n', at)) != std::string::npos) {
    // Matching starts after a newline, so the first line of the text is never taken for an option.
    ++at;
    std::size_t start = at + 2;
    HelpOption option;
    if (help.compare(at, 3, "  -") == 0 && help.compare(at + 4, 4, ", --") == 0) {
      option.short_name = help.substr(at + 2, 2);
      // Both layouts put the long name at column 6: in "  -d, --data PARAMS" the short name is at
      // 2 and --data at 6.
      start = at + 6;
    } else if (help.compare(at, 8, "      --") == 0) {
      start = at + 6;
    } else {
      continue;
    }
    const std::size_t end = help.find(' ', start);
    option.name = help.substr(start, end - start);
    // Two spaces after the name lead straight to the description, so it is a flag; a single space
    // introduces the value, which runs to the next space.
    if (help.compare(end, 2, "  ") != 0) {
      option.value = help.substr(end + 1, help.find(' ', end + 1) - end - 1);
    }
    options.push_back(option);
  }
  return options;
}

TerminalRun OnTerminal(const std::vector<std::string>& args, const std::string& prompt,
                       const std::string& typed) {
  TerminalRun run;
  // Made before the fork, as for Running.
  std::vector<char*> argv = {const_cast<char*>(ZELTOURL_CLI)};
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  int master = -1;
  // The child gets the terminal as its standard input, output and error; the parent keeps the
  // master end.
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) {
    ADD_FAILURE() << "forkpty";
    return run;
  }
  if (child == 0) {
    execv(ZELTOURL_CLI, argv.data());
    _exit(127);
  }
  char buffer[4096];
  bool typed_yet = false;
  for (int wait = 0; wait < 600; ++wait) {  // at most a minute
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) {
      continue;
    }
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) {
      break;  // EIO: the last holder of the terminal has closed it
    }
    run.screen.append(buffer, static_cast<std::size_t>(got));
    // The whole screen is searched, as a prompt may be split between two reads.
    if (!prompt.empty() && !typed_yet && run.screen.find(prompt) != std::string::npos) {
      typed_yet = write(master, typed.data(), typed.size()) == static_cast<ssize_t>(typed.size());
    }
  }
  // Closing the master hangs up the terminal, so a child still running gets SIGHUP before the wait
  // of up to 10 s.
  close(master);
  int status = 0;
  for (int wait = 0; wait < 100 && waitpid(child, &status, WNOHANG) == 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // If the loop above already reaped the child, this returns -1 and leaves status as it was; 0
  // means it still runs.
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace cli_testing
