#include "inbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace zeltourl_server {

namespace {

// Numbers tried for one stored upload before giving up; each one taken is
// a file that is already there, so this is only reached by a full inbox.
constexpr unsigned kMaxInboxTries = 100000;

// An upload keeps the base name it came with, whichever separator it used.
// A NUL, which no file name can hold, becomes '_', so that the name the
// receipt reports is the file's own.
std::string BaseName(const std::string& filename) {
  std::string base = filename;
  const std::size_t slash = base.find_last_of("\\/");
  if (slash != std::string::npos) base = base.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") base = "upload";
  for (char& c : base) {
    if (c == '\0') c = '_';
  }
  return base;
}

// `base` cut to `room` bytes where it is longer, the cut made in its stem
// so that its extension stays, and never inside a UTF-8 character.
std::string Fit(const std::string& base, std::size_t room) {
  if (base.size() <= room) return base;
  std::string extension;
  const std::size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0 && base.size() - dot < room) {
    extension = base.substr(dot);
  }
  std::size_t cut = room - extension.size();
  while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xc0) == 0x80) --cut;
  return base.substr(0, cut) + extension;
}

// The highest number an inbox name starts with. A number past what 64 bits
// hold is no number of the server's and is passed over.
std::uint64_t HighestNumber(const fs::path& folder) {
  std::uint64_t highest = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return highest;
  while (const dirent* entry = readdir(dir.get())) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(entry->d_name, &end, 10);
    const bool numbered =
        entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && *end == '-' && errno == 0;
    if (numbered && number > highest) highest = number;
  }
  return highest;
}

// Gives the unnamed file `fd` the name `path`; errno says why not.
bool Link(int fd, const fs::path& path) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  // Without /proc, the same link by the descriptor itself, for a process
  // allowed to make it.
  if (errno == ENOENT && access("/proc/self/fd", F_OK) != 0) {
    return linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
  }
  return false;
}

}  // namespace

Inbox::Inbox(fs::path folder) : folder_(std::move(folder)), last_(HighestNumber(folder_)) {}

std::string Inbox::NextName(const std::string& filename) {
  std::uint64_t number = last_.load();
  do {
    if (number == UINT64_MAX) return std::string();
  } while (!last_.compare_exchange_weak(number, number + 1));
  const auto next = static_cast<unsigned long long>(number) + 1;
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%06llu-", next);
  // The number must not push a long name past what the file system holds.
  const long most = pathconf(folder_.c_str(), _PC_NAME_MAX);
  const std::size_t name_max = most > 0 ? static_cast<std::size_t>(most) : NAME_MAX;
  const std::string numbered = prefix;
  const std::size_t room = name_max > numbered.size() ? name_max - numbered.size() : 1;
  return numbered + Fit(BaseName(filename), room);
}

// The inbox must be a folder of its own inside the root: a symbolic link
// there would send uploads anywhere it leads.
bool Inbox::IsRealFolder() const {
  struct stat info {};
  return lstat(folder_.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Inbox::Open(const std::string& filename, Upload& upload) {
  std::error_code ignored;
  fs::create_directories(folder_, ignored);
  if (!IsRealFolder()) return false;
  upload.file =
      Descriptor(open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (upload.file.get() >= 0) return true;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  // A file system without unnamed files: the file is named now, and taken
  // back if the upload does not come whole.
  for (unsigned tries = 0; tries < kMaxInboxTries; ++tries) {
    upload.stored = NextName(filename);
    if (upload.stored.empty()) return false;
    upload.file = Descriptor(open((folder_ / upload.stored).c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    upload.named = upload.file.get() >= 0;
    if (upload.named || errno != EEXIST) return upload.named;
  }
  return false;
}

bool Inbox::GiveName(const std::string& filename, Upload& upload) {
  if (upload.named) return true;
  if (!IsRealFolder()) return false;
  for (unsigned tries = 0; tries < kMaxInboxTries; ++tries) {
    upload.stored = NextName(filename);
    if (upload.stored.empty()) return false;
    upload.named = Link(upload.file.get(), folder_ / upload.stored);
    if (upload.named || errno != EEXIST) return upload.named;
  }
  return false;
}

void Inbox::Discard(Upload& upload) {
  if (upload.named) unlink((folder_ / upload.stored).c_str());
  upload.named = false;
}

}  // namespace zeltourl_server
