// zeltourl: the library's operations from the command line, with curl's
// conventions: the exit status is the result code, messages name what
// failed, a download never replaces an existing file unless told to, and a
// long transfer shows its progress on a terminal. It calls the library
// through its public header, as any host does, and carries the library's
// code itself, so that it starts as fast as any program.
#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "frame/trace.h"
#include "getparam.h"
#include "tool.h"

namespace {

// A message of the library's trace on standard error, as syslog's
// LOG_PERROR copies it there: the program's name, ": ", the message and a
// line end where it has none, in one write. Allocates nothing.
void ShowTraceMessage(const char* message) {
  const std::size_t length = std::strlen(message);
  iovec parts[4] = {
      {program_invocation_short_name, std::strlen(program_invocation_short_name)},
      {const_cast<char*>(": "), 2},
      {const_cast<char*>(message), length},
      {const_cast<char*>("\n"), 1},
  };
  const bool ends_line = length > 0 && message[length - 1] == '\n';
  (void)writev(STDERR_FILENO, parts, ends_line ? 3 : 4);
}

int Run(int argc, char** argv) {
  using namespace zeltourl_cli;
  // A reader of standard output that goes away is a failed write, reported
  // as such, not a signal that ends the process before its folders are
  // removed.
  std::signal(SIGPIPE, SIG_IGN);
  Options options;
  if (const int status = ParseCommandLine(argc, argv, options); status >= 0) {
    return status;
  }
  if (options.verbose) {
    // The library writes its trace to syslog, where a daemon listens; the
    // trace's copy shows each message on standard error as well, whether
    // or not one does.
    zeltourl::SetTraceCopy(&ShowTraceMessage);
  }
  return options.command->run(options);
}

}  // namespace

// Nothing escapes main: an allocation that fails anywhere is curl's "out of
// memory", 27, with a message, and the fresh folders are removed.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("zeltourl: out of memory\n", stderr);
    return zeltourl_cli::kOutOfMemory;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zeltourl: %s\n", error.what());
    return 1;
  }
}
