#include "fresh_folders.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "library_rules.h"
#include "signals.h"

namespace zeltourl_cli {
namespace {

// The folders this process made, removed by a signal as well as on return.
struct FreshFolders {
  std::mutex mutex;
  std::set<std::string> paths;
};

FreshFolders& Registry() {
  // Never destroyed: the signal thread may use it while the process exits.
  static FreshFolders* folders = new FreshFolders;
  return *folders;
}

void RemoveTree(const std::string& path) {
  // Most folders are empty by now: one rmdir, without walking the tree.
  if (rmdir(path.c_str()) == 0) {
    return;
  }
  // Bounded: a file the library is still creating can make one pass fail.
  for (int pass = 0; pass < 3; ++pass) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (!error) {
      return;
    }
  }
}

}  // namespace

void RemoveFreshFolders() {
  std::lock_guard<std::mutex> lock(Registry().mutex);
  for (const std::string& path : Registry().paths) {
    RemoveTree(path);
  }
  Registry().paths.clear();
}

FreshFolder::~FreshFolder() {
  if (!path_.empty()) {
    std::lock_guard<std::mutex> lock(Registry().mutex);
    if (Registry().paths.erase(path_) != 0) {
      RemoveTree(path_);
    }
  }
}

bool FreshFolder::Create(const std::string& parent) {
  WatchSignals();
  std::string pattern = (parent.empty() ? std::string("./") : parent) + kFreshPrefix + "XXXXXX";
  std::lock_guard<std::mutex> lock(Registry().mutex);
  if (mkdtemp(pattern.data()) == nullptr) {
    return false;
  }
  path_ = pattern;
  Registry().paths.insert(path_);
  return true;
}

void FreshFolder::Keep() {
  std::lock_guard<std::mutex> lock(Registry().mutex);
  Registry().paths.erase(path_);
}

}  // namespace zeltourl_cli
