#include "frame/platform.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "frame/path_rules.h"

namespace zeltourl::platform {

std::FILE* OpenWriteStream(const char* path, StreamMode mode) {
  // The runtime's own text mode stores each LF as CR LF.
  return std::fopen(path, mode == StreamMode::kText ? "w" : "wb");
}

std::size_t WriteStream(std::FILE* stream, StreamMode /*mode*/, const char* data,
                        std::size_t size) {
  return std::fwrite(data, 1, size, stream);
}

std::size_t WriteAll(std::FILE* stream, const char* data, std::size_t size) {
  const int fd = _fileno(stream);
  std::size_t done = 0;
  while (done < size) {
    // _write takes an unsigned int count.
    const unsigned int chunk =
        static_cast<unsigned int>(std::min<std::size_t>(size - done, 1u << 30));
    const int put = _write(fd, data + done, chunk);
    if (put <= 0) {
      break;
    }
    done += static_cast<std::size_t>(put);
  }
  return done;
}

void DebugOutput(const char* message) { OutputDebugStringA(message); }

// OutputDebugStringA finds out by itself whether a debugger listens.
bool DebugOutputTaken() { return true; }

// Argument strings and trace texts are in the ANSI code page, Windows-1252.
const char kAGrave[] = "\xe0";

std::string WorkingDir(const char* path) { return WorkingDirWindows(path); }

std::FILE* OpenReadStream(const char* path) { return std::fopen(path, "rb"); }

std::FILE* OpenAppendStream(const char* path) { return std::fopen(path, "ab"); }

bool Seek(std::FILE* stream, std::uint64_t offset) {
  return _fseeki64(stream, static_cast<__int64>(offset), SEEK_SET) == 0;
}

const StreamMode kPathTextMode = StreamMode::kText;

const bool kCaFolderForBundle = false;

bool FolderHoldsBundle(const char* /*folder*/, const char* /*bundle*/) { return false; }

std::FILE* CreateBeside(const std::string& final_path, std::string& temp_path) {
  // The new file takes the folder's inherited access rights, as the one it
  // replaces had them; its owner is the process's user, as for any file the
  // host creates.
  const std::string folder = WorkingDirWindows(final_path);
  for (int attempt = 0; attempt < 64; ++attempt) {
    temp_path = TempPathIn(folder);
    const int fd =
        _open(temp_path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd >= 0) {
      std::FILE* stream = _fdopen(fd, "wb");
      if (stream == nullptr) {
        _close(fd);
        _unlink(temp_path.c_str());
      }
      return stream;
    }
    if (errno != EEXIST) {
      return nullptr;
    }
  }
  return nullptr;
}

// Nothing is set aside on Windows: the gain was measured on Linux only.
void ReserveRoom(std::FILE* /*stream*/, std::uint64_t /*offset*/, std::uint64_t /*length*/) {}

void ReleaseRoom(std::FILE* /*stream*/, std::uint64_t /*from*/, std::uint64_t /*length*/) {}

bool IsRegularFile(std::FILE* stream) {
  struct _stat64 status {};
  return _fstat64(_fileno(stream), &status) == 0 && (status.st_mode & _S_IFREG) != 0;
}

bool MoveTail(const std::string& from, std::FILE* to, std::uint64_t& moved) {
  // Copied whole, then removed by the caller: no room is given back here.
  moved = 0;
  const StreamOwner in(OpenReadStream(from.c_str()));
  struct _stat64 status {};
  if (!in || _fstat64(_fileno(in.get()), &status) != 0 || !CopyTail(in.get(), 0, to) ||
      std::fflush(to) != 0) {
    return false;
  }
  moved = static_cast<std::uint64_t>(status.st_size);
  return true;
}

bool CopyTail(std::FILE* from, std::uint64_t offset, std::FILE* to) {
  if (_fseeki64(from, static_cast<__int64>(offset), SEEK_SET) != 0) {
    return false;
  }
  // On the stack: this also puts a body back after memory ran out.
  char block[std::size_t{1} << 16];
  while (true) {
    const std::size_t got = std::fread(block, 1, sizeof block, from);
    if (got == 0) {
      return !std::ferror(from);
    }
    if (std::fwrite(block, 1, got, to) != got) {
      return false;
    }
  }
}

bool MoveIntoPlace(const std::string& temp_path, const std::string& final_path) {
  return MoveFileExA(temp_path.c_str(), final_path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

namespace {

// The volume and file index of what path names; false when it can't be
// opened. follow_links false looks at a symbolic link itself.
bool FileIdentity(const char* path, bool follow_links, BY_HANDLE_FILE_INFORMATION& info) {
  const DWORD flags =
      FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  const bool known = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  return known;
}

bool SameIdentity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

bool StreamIsAt(std::FILE* stream, const std::string& path) {
  const HANDLE open = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  return GetFileInformationByHandle(open, &a) && FileIdentity(path.c_str(), false, b) &&
         SameIdentity(a, b);
}

bool SameFileFollowingLinks(const char* a, const char* b) {
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  return FileIdentity(a, true, first) && FileIdentity(b, true, second) &&
         SameIdentity(first, second);
}

bool SameFileNotFollowingLinks(const char* a, const char* b) {
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  return FileIdentity(a, false, first) && FileIdentity(b, false, second) &&
         SameIdentity(first, second);
}

// Attachments

std::FILE* OpenAttachment(const char* path, std::uint64_t& size) {
  std::FILE* stream = std::fopen(path, "rb");
  if (stream == nullptr) {
    return nullptr;
  }
  struct _stat64 status {};
  if (_fstat64(_fileno(stream), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) {
    std::fclose(stream);
    return nullptr;
  }
  size = static_cast<std::uint64_t>(status.st_size);
  return stream;
}

std::string AttachmentName(const char* path) {
  // MinGW's basename(), which libcurl calls here, steps over a drive such as
  // "C:" and then takes what follows the last slash or backslash, reading
  // the path as characters of the ANSI code page: the second byte of a
  // double-byte character is never a separator.
  const auto next = [](const char* at) {
    return at + (IsDBCSLeadByte(static_cast<BYTE>(*at)) && at[1] != '\0' ? 2 : 1);
  };
  const char* at = path;
  if (*at != '\0' && *next(at) == ':') {
    at = next(at) + 1;
  }
  const char* name = at;
  for (; *at != '\0'; at = next(at)) {
    if (*at == '/' || *at == '\\') {
      name = at + 1;
    }
  }
  return name;
}

}  // namespace zeltourl::platform
