#include "signals.h"

#include <signal.h>

#include <csignal>

#include "fresh_folders.h"

namespace zeltourl_cli {
namespace {

// Removes the folders, then ends the process by the same signal, as it
// would have ended without a handler.
void OnSignal(int signal_number) {
  RemoveFreshFolders();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal_number);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
  raise(signal_number);
}

}  // namespace

void WatchSignals() {
  static bool started = false;
  if (started) {
    return;
  }
  started = true;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    // nohup, and a shell's background job, start a program with the signal
    // ignored: it stays ignored, as with curl.
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // One removal at a time: the other two wait while it runs.
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGHUP);
    sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace zeltourl_cli
