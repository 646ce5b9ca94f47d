// --max-time and --connect-timeout, kept by the tool around a call: the
// library sets no time limit, and a call that never returns is the one
// thing a script cannot recover from.
#include "run_call.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "files.h"
#include "fresh_folders.h"
#include "msgs.h"

namespace zeltourl_cli {
namespace {

// The sockets this process has open (Linux /proc/self/fd): their inodes,
// by descriptor.
std::map<int, std::string> OwnSockets() {
  std::map<int, std::string> sockets;
  for (const std::string& fd : NamesIn("/proc/self/fd")) {
    char target[64];
    const ssize_t length = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
    const std::string link(target, length > 0 ? static_cast<std::size_t>(length) : 0);
    if (link.rfind("socket:[", 0) == 0) {
      sockets[std::atoi(fd.c_str())] = link;
    }
  }
  return sockets;
}

// Whether a TCP connection that the call opened, to the server or the
// proxy, is established; none when that can't be told, and then only
// --max-time holds. A socket the process had before the call (one it
// inherited) is not the call's. The call's sockets are only asked, never
// changed.
std::optional<bool> Connected(const std::map<int, std::string>& before) {
  if (NamesIn("/proc/self/fd").empty()) {
    return std::nullopt;
  }
  for (const auto& [fd, inode] : OwnSockets()) {
    const auto old = before.find(fd);
    if (old != before.end() && old->second == inode) {
      continue;
    }
    int protocol = 0;
    socklen_t size = sizeof protocol;
    tcp_info info{};
    socklen_t info_size = sizeof info;
    if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 && protocol == IPPROTO_TCP &&
        getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_size) == 0 &&
        info.tcpi_state == TCP_ESTABLISHED) {
      return true;
    }
  }
  return false;
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return std::string(text) + (seconds == 1 ? " second" : " seconds");
}

[[noreturn]] void TimedOut(const Options& options, Progress& progress, const std::string& why) {
  progress.Stop();
  RemoveFreshFolders();
  DescribeResult(options, kTimedOut);
  Failed(options, kTimedOut, std::string("Timeout was reached: ") + why);
  std::fflush(nullptr);
  // The call is still under way on its thread: no destructor may run.
  _exit(kTimedOut);
}

}  // namespace

int32_t RunCall(const Options& options, ProgressSpec spec, const std::function<int32_t()>& call) {
  Progress progress(ProgressWanted(options), std::move(spec));
  if (options.max_time <= 0 && options.connect_timeout <= 0) {
    return call();
  }
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    int32_t result = 0;
  };
  auto outcome = std::make_shared<Outcome>();
  const std::map<int, std::string> sockets_before = OwnSockets();
  std::thread worker([outcome, &call] {
    const int32_t result = call();
    std::lock_guard<std::mutex> lock(outcome->mutex);
    outcome->result = result;
    outcome->done = true;
    outcome->done_signal.notify_all();
  });
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  bool connected = options.connect_timeout <= 0;
  std::unique_lock<std::mutex> lock(outcome->mutex);
  while (!outcome->done) {
    outcome->done_signal.wait_for(lock, std::chrono::milliseconds(20));
    if (outcome->done) {
      break;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!connected) {
      lock.unlock();
      connected = Connected(sockets_before).value_or(true);
      lock.lock();
    }
    if (options.max_time > 0 && elapsed >= options.max_time) {
      TimedOut(options, progress,
               "the call took longer than --max-time " + Seconds(options.max_time));
    }
    if (!connected && elapsed >= options.connect_timeout) {
      TimedOut(options, progress,
               "no connection to " + Peer(options, true) + " within --connect-timeout " +
                   Seconds(options.connect_timeout));
    }
  }
  const int32_t result = outcome->result;
  lock.unlock();
  worker.join();
  return result;
}

}  // namespace zeltourl_cli
