// zeltourl: the library's operations from the command line, with curl's
// conventions: the exit status is the result code, messages name what
// failed, a download never replaces an existing file unless told to, and a
// long transfer shows its progress on a terminal. It uses the library only
// through its public header, as any host does.
#include <syslog.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <new>

#include "getparam.h"
#include "tool.h"

namespace {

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
    // The library writes its trace to syslog at LOG_DEBUG under the host's
    // identity and never opens it itself: open it here with a copy to
    // standard error.
    openlog(nullptr, LOG_PERROR, LOG_USER);
    setlogmask(LOG_UPTO(LOG_DEBUG));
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
