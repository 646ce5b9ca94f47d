// Files and the tool's fresh folders: the download runs in a folder of its
// own beside its destination, which is removed however the command ends,
// by a signal and by a time limit as well as on return.
#ifndef ZELTOURL_TOOLS_DIRHIE_H
#define ZELTOURL_TOOLS_DIRHIE_H

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zeltourl_cli {

// The path with its folder resolved to an absolute one; the name is kept.
std::string Absolute(const std::string& path);

// The folder for temporary files: $TMPDIR or /tmp, ending in '/'.
std::string TempRoot();

// A folder path as a WorkingDir: "" stays the current directory, anything
// else ends in '/'.
std::string AsFolder(const std::string& folder);

bool IsRegularFile(const std::string& path, off_t* size = nullptr);

// Something is at the path, a symbolic link there not followed.
bool Exists(const std::string& path);

// Something is at the path and it is not a regular file (a device, a FIFO,
// a socket), symbolic links followed.
bool IsSpecialFile(const std::string& path);

// Whether the output file can be written, or created where nothing is yet,
// asked without changing it: 0, or the errno that opening it gives. A FIFO
// with no reader is ENXIO at once.
int WriteProbe(const std::string& path);

// Both paths exist and name the same file, symbolic links followed.
bool SameFile(const std::string& a, const std::string& b);

// The first `limit` bytes of a file; empty when it is missing.
std::string ReadHead(const std::string& path, std::size_t limit);

// Copies a file from `offset` on into an open stream; errno tells a failure.
bool CopyInto(const std::string& path, long offset, std::FILE* to);

// Writes `text` as the whole of `path`, in place and through a symbolic
// link there, as the library writes its output file.
bool WriteWhole(const std::string& path, const std::string& text);

// Puts the bytes of `from`, from `offset` on, at `to`, the caller's own
// output file: renamed there when nothing is there yet, otherwise copied
// into it, so that a link, the permissions and hard links of an existing
// file stay as they were, as when the library writes it.
bool PlaceAt(const std::string& from, long offset, const std::string& to);

// Moves `from` to `to` unless something already exists at `to` (EEXIST).
bool MoveNoReplace(const std::string& from, const std::string& to);

// Moves `from` over `to`, replacing a file or a symbolic link there as the
// library replaces the file the server names.
bool MoveReplacing(const std::string& from, const std::string& to);

// The names in a folder; empty when it can't be read.
std::vector<std::string> NamesIn(const std::string& folder);

// Takes SIGINT, SIGTERM and SIGHUP on a thread of its own, which removes the
// fresh folders and then ends the process by the same signal. A signal that
// was ignored when the process started stays ignored. Called before any
// other thread starts, so that every thread inherits the mask.
void WatchSignals();

// Removes every fresh folder of the process now; for an exit that skips the
// destructors.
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
  void Keep();

  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zeltourl_cli

#endif
