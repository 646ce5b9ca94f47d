/*
 * Wraps POSIX and stdio calls for finding, probing, copying and moving files. The path helpers
 * build on one split, FolderOf plus NameOf, which together give the path back. Writing into a
 * caller's file goes through OpenToWrite, which keeps the existing inode, while the Move functions
 * put a different file at the name. Where errno is to explain a failure, it is saved across the
 * clean-up calls that could change it.
 */
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "frame/path_rules.h"
#include "frame/unix/file_mode.h"
#include "library_rules.h"

namespace zeltourl_cli {
namespace {

// Opens the caller's output file to be written from its start, as fopen
// "wb" does, but without waiting: a FIFO with no reader is ENXIO at once,
// not a process that hangs past every time limit. Writes then block again.
std::FILE* OpenToWrite(const std::string& path) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    return nullptr;
  }
  // O_NONBLOCK was wanted for the open alone; left on, a full pipe would make writes fail with
  // EAGAIN instead of waiting.
  const int flags = fcntl(fd, F_GETFL);
  std::FILE* file =
      flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ? nullptr : fdopen(fd, "wb");
  if (file == nullptr) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  return file;
}

}  // namespace

std::string FolderOf(std::string_view path) { return zeltourl::WorkingDirPosix(path); }

std::string NameOf(std::string_view path) {
  return std::string(path.substr(FolderOf(path).size()));
}

// Only the folder goes through realpath, so the file itself need not exist: with /home/u as
// current directory, "out/a" gives "/home/u/out/a". If the folder can't be resolved, the path
// comes back unchanged and may still be relative.
std::string Absolute(const std::string& path) {
  const std::string folder = FolderOf(path);
  char* real = realpath(folder.empty() ? "." : folder.c_str(), nullptr);
  if (real == nullptr) {
    return path;
  }
  std::string absolute = real;
  std::free(real);
  // realpath ends in a slash only for the root, where adding another would give "//name".
  if (absolute.back() != '/') {
    absolute += '/';
  }
  return absolute + NameOf(path);
}

std::string TempRoot() {
  const char* root = std::getenv("TMPDIR");
  return AsFolder(root != nullptr && *root != '\0' ? root : "/tmp");
}

std::string AsFolder(const std::string& folder) {
  return folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

bool IsRegularFile(const std::string& path, off_t* size) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return false;
  }
  if (size != nullptr) {
    *size = info.st_size;
  }
  return true;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

bool IsSpecialFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

int WriteProbe(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL ensures that the file unlinked below is one created here. A dangling symbolic link
    // gives ENOENT above and EEXIST here, so it is reported as not writable.
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      unlink(path.c_str());
    }
  }
  if (fd < 0) {
    return errno;
  }
  close(fd);
  return 0;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {
  }, second{};
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::string ReadHead(const std::string& path, std::size_t limit) {
  std::string text;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return text;
  }
  char buffer[65536];
  std::size_t got = 0;
  while (text.size() < limit && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    // The last block is cut to fit: with a limit of 100000, a first read of 65536 bytes leaves
    // room for 34464 of the next.
    text.append(buffer, std::min(got, limit - text.size()));
  }
  std::fclose(file);
  return text;
}

// True means that the bytes were handed to the stream, not that they were flushed; the caller must
// still check fflush or fclose. An offset past the end copies nothing and succeeds.
bool CopyInto(const std::string& path, long offset, std::FILE* to) {
  std::FILE* from = std::fopen(path.c_str(), "rb");
  if (from == nullptr) {
    return false;
  }
  bool ok = std::fseek(from, offset, SEEK_SET) == 0;
  char buffer[65536];
  std::size_t got = 0;
  while (ok && (got = std::fread(buffer, 1, sizeof buffer, from)) > 0) {
    ok = std::fwrite(buffer, 1, got, to) == got;
  }
  ok = ok && std::ferror(from) == 0;
  const int error = errno;
  std::fclose(from);
  errno = error;
  return ok;
}

bool WriteWhole(const std::string& path, const std::string& text) {
  std::FILE* file = OpenToWrite(path);
  if (file == nullptr) {
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose stands first so that the stream is closed even after a short write; it also reports
  // errors from the final flush.
  return std::fclose(file) == 0 && written;
}

bool PlaceAt(const std::string& from, long offset, const std::string& to) {
  struct stat info {};
  // A private folder on another file system (EXDEV) is copied from instead.
  if (offset == 0 && lstat(to.c_str(), &info) != 0 && errno == ENOENT) {
    // A rename carries the whole file, so only offset 0 may take this way. After a copy, unlike a
    // rename, `from` still exists.
    if (std::rename(from.c_str(), to.c_str()) == 0) {
      return true;
    }
    if (errno != EXDEV) {
      return false;
    }
  }
  std::FILE* file = OpenToWrite(to);
  if (file == nullptr) {
    return false;
  }
  const bool copied = CopyInto(from, offset, file);
  const int error = errno;
  const bool closed = std::fclose(file) == 0;
  // The copy's error came first and wins over whatever fclose set; if only the close failed, its
  // own errno stands.
  if (!copied) {
    errno = error;
  }
  return copied && closed;
}

bool MoveNoReplace(const std::string& from, const std::string& to) {
#ifdef __linux__
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return false;
  }
#endif
  // Where the file system refuses that rename: link() never replaces either.
  if (link(from.c_str(), to.c_str()) != 0) {
    return false;
  }
  // The file is already at `to`, so a failed unlink merely leaves a second name and still counts
  // as success.
  unlink(from.c_str());
  return true;
}

bool MoveReplacing(const std::string& from, const std::string& to) {
  struct stat replaced {};
  // lstat, so a symbolic link at `to` counts as not regular, and its target's mode and owner are
  // not passed on.
  const bool regular = lstat(to.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);
  const int fd = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  // Done before the rename, so that a failure here leaves what is at `to` untouched.
  const bool taken_over =
      zeltourl::platform::TakeOverModeAndOwner(fd, regular ? &replaced : nullptr);
  const int error = errno;
  close(fd);
  if (!taken_over) {
    errno = error;
    return false;
  }
  return std::rename(from.c_str(), to.c_str()) == 0;
}

std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    return names;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  closedir(dir);
  return names;
}

}  // namespace zeltourl_cli
