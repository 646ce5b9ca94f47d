#include "signals.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <thread>

#include "fresh_folders.h"

namespace zeltourl_cli {

void WatchSignals() {
  static bool started = false;
  if (started) {
    return;
  }
  started = true;
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    // nohup, and a shell's background job, start a program with the signal
    // ignored: it stays ignored, as with curl.
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
      sigaddset(&set, signal_number);
    }
  }
  if (sigisemptyset(&set)) {
    return;
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0) {
      return;
    }
    RemoveFreshFolders();
    std::signal(signal_number, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal_number);
  }).detach();
}

}  // namespace zeltourl_cli
