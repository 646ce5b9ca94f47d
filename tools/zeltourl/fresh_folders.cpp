#include "fresh_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "signals.h"

namespace zeltourl_cli {
namespace {

// The folders this process made, removed by a signal as well as on return.
// A signal handler reads them, so they are fixed buffers published by an
// atomic flag, never a container that allocates. A run makes one or two.
struct Slot {
  char path[PATH_MAX];
  std::atomic<bool> used{false};
};
constexpr int kMostFolders = 8;
Slot g_slots[kMostFolders];

// Removes the folder `name` in `parent` (AT_FDCWD for a path) with all it
// holds, with system calls only, as a signal handler may. Depth is bounded:
// the library writes files, and an archive it unpacks holds few levels.
void RemoveAll(int parent, const char* name, int depth) {
  if (unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT || depth > 16) {
    return;
  }
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  alignas(dirent64) char buffer[4096];
  ssize_t got = 0;
  while ((got = getdents64(fd, buffer, sizeof buffer)) > 0) {
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* entry_name = entry->d_name;
      if (std::strcmp(entry_name, ".") == 0 || std::strcmp(entry_name, "..") == 0) {
        continue;
      }
      if (unlinkat(fd, entry_name, 0) != 0 && (errno == EISDIR || errno == EPERM)) {
        RemoveAll(fd, entry_name, depth + 1);
      }
    }
  }
  close(fd);
  unlinkat(parent, name, AT_REMOVEDIR);
}

void RemoveTree(const char* path) {
  // Bounded: a file the library is still creating can make one pass fail.
  for (int pass = 0; pass < 3 && access(path, F_OK) == 0; ++pass) {
    RemoveAll(AT_FDCWD, path, 0);
  }
}

}  // namespace

const char kFreshPrefix[] = ".zeltourl.";

void RemoveFreshFolders() {
  // Removed first and forgotten after, so that a signal handler that runs
  // meanwhile removes it too rather than skipping it: two removals of one
  // folder do no harm.
  for (Slot& slot : g_slots) {
    if (slot.used.load()) {
      RemoveTree(slot.path);
      slot.used.store(false);
    }
  }
}

FreshFolder::~FreshFolder() {
  if (slot_ >= 0 && g_slots[slot_].used.load()) {
    RemoveTree(g_slots[slot_].path);
    g_slots[slot_].used.store(false);
  }
}

bool FreshFolder::Create(const std::string& parent) {
  WatchSignals();
  std::string pattern = (parent.empty() ? std::string("./") : parent) + kFreshPrefix + "XXXXXX";
  int slot = 0;
  while (slot < kMostFolders && g_slots[slot].used.load()) {
    ++slot;
  }
  if (slot == kMostFolders || pattern.size() >= PATH_MAX) {
    errno = slot == kMostFolders ? EMFILE : ENAMETOOLONG;
    return false;
  }
  // A signal waits while the folder is made and published, so that its
  // handler finds every folder that exists. No other thread runs yet.
  sigset_t signals;
  sigset_t before;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, &before);
  const bool made = mkdtemp(pattern.data()) != nullptr;
  const int error = errno;
  if (made) {
    std::memcpy(g_slots[slot].path, pattern.c_str(), pattern.size() + 1);
    g_slots[slot].used.store(true);
    slot_ = slot;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (made) {
    path_ = pattern;
  }
  errno = error;
  return made;
}

void FreshFolder::LeaveInPlace() {
  if (slot_ >= 0) {
    g_slots[slot_].used.store(false);
    slot_ = -1;
  }
}

}  // namespace zeltourl_cli
