// A time limit over reading the files of --data @FILE, which may never end
// (a FIFO): past --max-time the process ends with curl's 28.
#ifndef ZELTOURL_TOOLS_DATA_DEADLINE_H
#define ZELTOURL_TOOLS_DATA_DEADLINE_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace zeltourl_cli {

// Started only for a limit: a run without --max-time starts no thread.
// Nothing of the tool's exists yet to be removed when it ends the process.
class DataDeadline {
 public:
  DataDeadline(double seconds, std::string what);
  ~DataDeadline();
  DataDeadline(const DataDeadline&) = delete;
  DataDeadline& operator=(const DataDeadline&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_signal_;
  bool done_ = false;
  std::thread watcher_;
};

}  // namespace zeltourl_cli

#endif
