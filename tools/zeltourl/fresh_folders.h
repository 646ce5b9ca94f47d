// The tool's fresh folders: a call runs in a folder of its own beside its
// destination, which is removed however the command ends, by a signal and
// by a time limit as well as on return.
#ifndef ZELTOURL_TOOLS_FRESH_FOLDERS_H
#define ZELTOURL_TOOLS_FRESH_FOLDERS_H

#include <string>

namespace zeltourl_cli {

// The start of the tool's own folders' names; the library's temporary names
// (".zeltourl-") are never one of them.
extern const char kFreshPrefix[];

// Removes every fresh folder of the process now; for an exit that skips the
// destructors, and from a signal handler, with system calls only.
void RemoveFreshFolders();

// An empty folder of this process's own, named with kFreshPrefix, removed
// with everything in it when it goes out of scope.
class FreshFolder {
 public:
  FreshFolder() = default;
  ~FreshFolder();
  FreshFolder(const FreshFolder&) = delete;
  FreshFolder& operator=(const FreshFolder&) = delete;

  // Creates it inside `parent` (a WorkingDir); errno tells a failure.
  bool Create(const std::string& parent);
  // Leaves it where it is: it holds a file that must not be lost.
  void LeaveInPlace();

  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int slot_ = -1;  // where the signal handler finds it; -1 once kept or never made
};

}  // namespace zeltourl_cli

#endif
