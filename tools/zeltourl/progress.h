// A progress line on standard error while a call runs, when that is a
// terminal: the bytes so far and the rate, and with a known total its share
// and the time left.
#ifndef ZELTOURL_TOOLS_PROGRESS_H
#define ZELTOURL_TOOLS_PROGRESS_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "tool.h"

namespace zeltourl_cli {

struct ProgressSpec {
  // The process's I/O counter that follows the transfer's main direction.
  const char* counter;
  const char* verb;  // "sent" or "received"
  // The transfer's total in bytes, or -1 while it is not known; asked on
  // the progress thread until it is known.
  std::function<long long()> total;
};

bool ProgressWanted(const Options& options);

// Shown from a thread that wakes every 250 ms; the first line comes after a
// second, so a short call shows none.
class Progress {
 public:
  Progress(bool wanted, ProgressSpec spec);
  ~Progress() { Stop(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Ends the line, once.
  void Stop();

 private:
  void Run();
  void Show();

  using Clock = std::chrono::steady_clock;
  ProgressSpec spec_;
  long long total_ = -1;
  unsigned long long start_count_ = 0;
  unsigned long long own_ = 0;      // bytes read from the counters since the start
  unsigned long long printed_ = 0;  // bytes of progress lines written
  const Clock::time_point start_ = Clock::now();
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool shown_ = false;
  std::thread thread_;
};

}  // namespace zeltourl_cli

#endif
