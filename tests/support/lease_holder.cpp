#include "support/lease_holder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace testing_support {
namespace {

// The longest any step of the holder waits: far above the few
// milliseconds a lease break takes, far below the kernel's own limit for
// it (lease-break-time, 45 s by default).
constexpr int kBoundSeconds = 20;

// In the child of a threaded process: only calls that are safe after fork.
[[noreturn]] void HoldLease(const char* path, int to_parent) {
  sigset_t lease_broken;
  sigemptyset(&lease_broken);
  sigaddset(&lease_broken, SIGIO);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
    (void)!write(to_parent, "0", 1);
    _exit(1);
  }
  (void)!write(to_parent, "1", 1);
  const timespec bound{kBoundSeconds, 0};
  siginfo_t info{};
  if (sigtimedwait(&lease_broken, &info, &bound) != SIGIO) {
    _exit(2);
  }
  fcntl(fd, F_SETLEASE, F_UNLCK);
  (void)!write(to_parent, "r", 1);
  _exit(0);
}

// One byte from the child, up to the bound; 0 when none came.
char ReadByte(int fd) {
  pollfd entry{fd, POLLIN, 0};
  char byte = 0;
  if (poll(&entry, 1, kBoundSeconds * 1000) > 0 && read(fd, &byte, 1) == 1) {
    return byte;
  }
  return 0;
}

}  // namespace

LeaseHolder::LeaseHolder(const std::string& path) {
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) {
    return;
  }
  // SIGIO, the lease break's signal, is waited for rather than delivered;
  // blocked before the fork, it is blocked in the child from its start.
  sigset_t lease_broken;
  sigset_t before;
  sigemptyset(&lease_broken);
  sigaddset(&lease_broken, SIGIO);
  pthread_sigmask(SIG_BLOCK, &lease_broken, &before);
  child_ = fork();
  if (child_ == 0) {
    close(channel[0]);
    HoldLease(path.c_str(), channel[1]);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  close(channel[1]);
  from_child_ = channel[0];
  holding_ = child_ > 0 && ReadByte(from_child_) == '1';
}

bool LeaseHolder::GaveItUp() {
  const bool gave_up = holding_ && ReadByte(from_child_) == 'r';
  holding_ = false;
  return gave_up;
}

LeaseHolder::~LeaseHolder() {
  if (child_ > 0) {
    kill(child_, SIGKILL);
    while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (from_child_ >= 0) {
    close(from_child_);
  }
}

}  // namespace testing_support
