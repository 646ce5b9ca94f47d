#include "frame/platform.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <vector>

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

void DebugOutput(const char* message) { OutputDebugStringA(message); }

// Argument strings and trace texts are in the ANSI code page, Windows-1252.
const char kAGrave[] = "\xe0";

std::string WorkingDir(const char* path) { return WorkingDirWindows(path); }

std::FILE* OpenReadStream(const char* path) { return std::fopen(path, "rb"); }

std::FILE* CreateBeside(const std::string& folder, std::string& temp_path) {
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

bool CopyTail(std::FILE* from, std::uint64_t offset, std::FILE* to) {
  if (_fseeki64(from, static_cast<__int64>(offset), SEEK_SET) != 0) {
    return false;
  }
  std::vector<char> block(std::size_t{1} << 20);
  while (true) {
    const std::size_t got = std::fread(block.data(), 1, block.size(), from);
    if (got == 0) {
      return !std::ferror(from);
    }
    if (std::fwrite(block.data(), 1, got, to) != got) {
      return false;
    }
  }
}

bool MoveIntoPlace(const std::string& temp_path, const std::string& final_path) {
  return MoveFileExA(temp_path.c_str(), final_path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool IsSameFile(std::FILE* stream, const std::string& path) {
  const HANDLE open = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  const HANDLE named = CreateFileA(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (named == INVALID_HANDLE_VALUE) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  const bool same = GetFileInformationByHandle(open, &a) && GetFileInformationByHandle(named, &b) &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                    a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
  CloseHandle(named);
  return same;
}

}  // namespace zeltourl::platform
