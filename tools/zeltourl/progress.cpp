#include "progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zeltourl_cli {
namespace {

// The process's own I/O counters (Linux, /proc/self/io). rchar and wchar
// count the bytes passed through read() and write() on files and terminals;
// libcurl's recv() and send() on its socket are not counted. So a reply is
// followed by what the library writes into its file as it arrives (wchar),
// and an upload by what libcurl reads from the attachment as it sends it
// (rchar). `own` is what this reading itself added to rchar. False where
// there are no such counters.
bool ReadIoCounter(const char* name, unsigned long long& value, unsigned long long& own) {
  const int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char text[1024];
  std::size_t length = 0;
  ssize_t got = 0;
  while (length < sizeof text - 1 &&
         (got = read(fd, text + length, sizeof text - 1 - length)) > 0) {
    length += static_cast<std::size_t>(got);
  }
  close(fd);
  own += length;
  text[length] = '\0';
  const std::string key = std::string("\n") + name + ": ";
  const std::string all = "\n" + std::string(text, length);
  const std::size_t at = all.find(key);
  if (at == std::string::npos) {
    return false;
  }
  value = std::strtoull(all.c_str() + at + key.size(), nullptr, 10);
  return true;
}

std::string Amount(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

// Whole seconds, a half rounded up, as llround rounds them; worked out here
// so that the program needs no libm.
long long WholeSeconds(double seconds) {
  if (!(seconds > 0)) {
    return 0;
  }
  const double bounded = seconds < 1e15 ? seconds : 1e15;  // past any transfer's time
  const auto whole = static_cast<long long>(bounded);
  return bounded - static_cast<double>(whole) >= 0.5 ? whole + 1 : whole;
}

// m:ss, or h:mm:ss from an hour on.
std::string Duration(double seconds) {
  const long long whole = WholeSeconds(seconds);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                  whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

}  // namespace

bool ProgressWanted(const Options& options) {
  return !options.silent && isatty(STDERR_FILENO) == 1;
}

Progress::Progress(bool wanted, ProgressSpec spec) : spec_(std::move(spec)) {
  if (wanted && ReadIoCounter(spec_.counter, start_count_, own_)) {
    thread_ = std::thread([this] { Run(); });
  }
}

void Progress::Stop() {
  if (!thread_.joinable()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (shown_) {
    Show();
    std::fputc('\n', stderr);
  }
}

void Progress::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    wake_.wait_for(lock, std::chrono::milliseconds(250));
    if (!stop_ && Clock::now() - start_ >= std::chrono::seconds(1)) {
      Show();
      shown_ = true;
    }
  }
}

void Progress::Show() {
  if (total_ < 0 && spec_.total) {
    total_ = spec_.total();
  }
  unsigned long long count = start_count_;
  const unsigned long long own_before = own_;
  ReadIoCounter(spec_.counter, count, own_);
  // Not counted: what this line's own reads and writes added.
  const unsigned long long own = std::strcmp(spec_.counter, "rchar") == 0 ? own_before : printed_;
  const double bytes =
      count > start_count_ + own ? static_cast<double>(count - start_count_ - own) : 0;
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  const double rate = seconds > 0 ? bytes / seconds : 0;
  std::string line = "\rzeltourl: " + Amount(bytes);
  if (total_ > 0) {
    const double total = static_cast<double>(total_);
    const double share = bytes < total ? bytes / total : 1;
    char percent[16];
    std::snprintf(percent, sizeof percent, "%.0f%%", share * 100);
    line +=
        " of " + Amount(total) + " " + spec_.verb + " (" + percent + "), " + Amount(rate) + "/s, " +
        (rate > 0 ? Duration((total - bytes > 0 ? total - bytes : 0) / rate) : "-:--") + " left   ";
  } else {
    line += std::string(" ") + spec_.verb + ", " + Amount(rate) + "/s   ";
  }
  const int length = std::fprintf(stderr, "%s", line.c_str());
  std::fflush(stderr);
  printed_ += length > 0 ? static_cast<unsigned long long>(length) : 0;
}

}  // namespace zeltourl_cli
