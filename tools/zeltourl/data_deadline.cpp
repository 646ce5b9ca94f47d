/*
 * Waits on a watcher thread until the destructor sets done_ or the limit passes, whichever comes
 * first; past the limit the thread ends the whole process.
 */
#include "data_deadline.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "msgs.h"

namespace zeltourl_cli {

DataDeadline::DataDeadline(double seconds, std::string what) {
  if (seconds <= 0) {
    return;
  }
  watcher_ = std::thread([this, seconds, what = std::move(what)] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!done_signal_.wait_for(lock, std::chrono::duration<double>(seconds),
                               [this] { return done_; })) {
      // Not fflush(nullptr): the reading thread holds its stream's lock.
      Tell("Timeout was reached: reading " + what + " took longer than --max-time");
      std::fflush(stderr);
      // _exit runs no destructors and flushes no stdio streams, hence the flush of stderr just
      // before.
      _exit(kTimedOut);
    }
  });
}

DataDeadline::~DataDeadline() {
  if (watcher_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_signal_.notify_all();
    watcher_.join();
  }
}

}  // namespace zeltourl_cli
