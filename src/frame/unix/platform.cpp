#include "frame/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "frame/path_rules.h"
#include "frame/unix/file_mode.h"

namespace zeltourl::platform {
namespace {

// Opens path with O_NONBLOCK, so that a FIFO with nobody at its other end
// never holds the call. A regular file under another process's lease
// (F_SETLEASE: Samba's kernel oplocks, the NFS server's delegations)
// refuses such an open with EWOULDBLOCK while the lease is being broken;
// that file is then opened again as any program opens it, waiting for the
// lease to be given up. The second open goes through the descriptor of the
// file found regular, so nothing put at path meanwhile is opened instead.
// O_NONBLOCK stays set on the descriptor returned.
int OpenWithoutHanging(const char* path, int flags, mode_t mode) {
  const int fd = open(path, flags | O_NONBLOCK, mode);
  if (fd >= 0 || errno != EWOULDBLOCK) {
    return fd;
  }
#if defined(__linux__)
  const int found = open(path, O_PATH | O_CLOEXEC);
  if (found < 0) {
    return -1;
  }
  struct stat status {};
  int reopened = -1;
  char again[32];
  if (fstat(found, &status) == 0 && S_ISREG(status.st_mode) &&
      std::snprintf(again, sizeof again, "/proc/self/fd/%d", found) > 0) {
    reopened = open(again, flags & ~(O_CREAT | O_EXCL), mode);
  }
  close(found);
  return reopened;
#else
  return -1;
#endif
}

}  // namespace

std::FILE* OpenWriteStream(const char* path, StreamMode /*mode*/) {
  // The C runtime here does not translate line ends, so text mode is made
  // by WriteStream; both modes open the same binary stream, as fopen's "w"
  // would. O_CLOEXEC keeps the descriptor out of programs the host starts
  // meanwhile; O_NONBLOCK makes a FIFO that nobody reads fail at once
  // instead of holding the call, and is cleared once the file is open.
  const int fd = OpenWithoutHanging(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  std::FILE* stream =
      flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(fd, "wb") : nullptr;
  if (stream == nullptr) {
    close(fd);
  }
  return stream;
}

std::size_t WriteStream(std::FILE* stream, StreamMode mode, const char* data, std::size_t size) {
  if (mode == StreamMode::kBinary) {
    return std::fwrite(data, 1, size, stream);
  }
  std::size_t done = 0;
  while (done < size) {
    const void* lf = std::memchr(data + done, '\n', size - done);
    const std::size_t run =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - (data + done)) : size - done;
    const std::size_t stored = std::fwrite(data + done, 1, run, stream);
    done += stored;
    if (stored != run) {
      return done;
    }
    if (lf) {
      if (std::fwrite("\r\n", 1, 2, stream) != 2) {
        return done;
      }
      ++done;
    }
  }
  return done;
}

std::size_t WriteAll(std::FILE* stream, const char* data, std::size_t size) {
  const int fd = fileno(stream);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t put = write(fd, data + done, size - done);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      break;
    }
    done += static_cast<std::size_t>(put);
  }
  return done;
}

const bool kCaFolderForBundle = true;

bool FolderHoldsBundle(const char* folder, const char* bundle) {
  struct stat file {};
  struct stat dir {};
  if (stat(bundle, &file) != 0 || !S_ISREG(file.st_mode) || stat(folder, &dir) != 0 ||
      !S_ISDIR(dir.st_mode)) {
    return false;
  }
  // The change times, which no program can set back.
  return file.st_ctim.tv_sec < dir.st_ctim.tv_sec ||
         (file.st_ctim.tv_sec == dir.st_ctim.tv_sec && file.st_ctim.tv_nsec <= dir.st_ctim.tv_nsec);
}

void DebugOutput(const char* message) {
  // The host owns its syslog identity: no openlog, and the message is never
  // taken as a format.
  syslog(LOG_USER | LOG_DEBUG, "%s", message);
}

bool DebugOutputTaken() { return access(_PATH_LOG, F_OK) == 0; }

// Argument strings and trace texts are UTF-8 here.
const char kAGrave[] = "\xc3\xa0";

std::string WorkingDir(const char* path) { return WorkingDirPosix(path); }

std::FILE* OpenReadStream(const char* path) { return std::fopen(path, "rbe"); }

std::FILE* OpenAppendStream(const char* path) {
  // Not O_APPEND: copy_file_range refuses such a descriptor.
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  std::FILE* stream = lseek(fd, 0, SEEK_END) < 0 ? nullptr : fdopen(fd, "wb");
  if (stream == nullptr) {
    close(fd);
  }
  return stream;
}

bool Seek(std::FILE* stream, std::uint64_t offset) {
  return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

const StreamMode kPathTextMode = StreamMode::kBinary;

std::FILE* CreateBeside(const std::string& final_path, std::string& temp_path) {
  // A replaced file's mode and owner carry over (TakeOverModeAndOwner).
  struct stat replaced {};
  const bool keep_mode = lstat(final_path.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);
  const std::string folder = WorkingDirPosix(final_path);
  // O_EXCL with a fresh random name each try.
  for (int attempt = 0; attempt < 64; ++attempt) {
    temp_path = TempPathIn(folder);
    const int fd = open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      std::FILE* stream = nullptr;
      if (TakeOverModeAndOwner(fd, keep_mode ? &replaced : nullptr)) {
        stream = fdopen(fd, "wb");
      }
      if (stream == nullptr) {
        close(fd);
        unlink(temp_path.c_str());
      }
      return stream;
    }
    if (errno != EEXIST) {
      return nullptr;
    }
  }
  return nullptr;
}

void ReserveRoom(std::FILE* stream, std::uint64_t offset, std::uint64_t length) {
#if defined(__linux__)
  // FALLOC_FL_KEEP_SIZE: a body cut short stays as long as what came.
  (void)!fallocate(fileno(stream), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                   static_cast<off_t>(length));
#else
  (void)stream;
  (void)offset;
  (void)length;
#endif
}

void ReleaseRoom(std::FILE* stream, std::uint64_t from, std::uint64_t length) {
#if defined(__linux__)
  (void)!fallocate(fileno(stream), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                   static_cast<off_t>(from), static_cast<off_t>(length));
#else
  (void)stream;
  (void)from;
  (void)length;
#endif
}

bool IsRegularFile(std::FILE* stream) {
  struct stat status {};
  return fstat(fileno(stream), &status) == 0 && S_ISREG(status.st_mode);
}

bool SameFileNotFollowingLinks(const char* a, const char* b) {
  struct stat first {};
  struct stat second {};
  return lstat(a, &first) == 0 && lstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

namespace {

// The size of each read and write of a copy made in this process: as for
// a download's body, writes of this size keep the kernel's pace also
// beside another process writing to the same disk.
constexpr std::size_t kCopyBlock = std::size_t{128} << 10;

bool PageAligned(off_t position) {
  const long page = sysconf(_SC_PAGESIZE);
  return page <= 0 || position % page == 0;
}

// Copies [position, stop) of from to where to is; position ends after the
// last byte copied. 0 when all of it was, else the errno of the read or
// write that failed (EIO: from ended early).
int CopyRange(int from, off_t& position, off_t stop, int to) {
#if defined(__linux__)
  // The kernel copies (or shares) the blocks without passing them through
  // this process; file systems that can't do it, and a `to` open for
  // appending, fall back to plain blocks. From or to a position inside a
  // page, where nothing can be shared, the kernel's copy was slower than
  // reading and writing here.
  const off_t end = lseek(to, 0, SEEK_CUR);
  while (position < stop && end >= 0 && PageAligned(position) && PageAligned(end)) {
    const ssize_t copied =
        copy_file_range(from, &position, to, nullptr, static_cast<std::size_t>(stop - position), 0);
    if (copied > 0 || (copied < 0 && errno == EINTR)) {
      continue;
    }
    if (copied == 0) {
      return EIO;  // the file ended early
    }
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
        errno != EBADF) {
      return errno;
    }
    break;
  }
#endif
  const std::unique_ptr<char[]> heap(new (std::nothrow) char[kCopyBlock]);
  // On the stack when memory ran out: this also puts a body back then.
  char small[std::size_t{1} << 16];
  char* const block = heap ? heap.get() : small;
  const std::size_t size = heap ? kCopyBlock : sizeof small;
  while (position < stop) {
    const ssize_t got = pread(from, block, std::min<std::size_t>(size, stop - position), position);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return got == 0 ? EIO : errno;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(to, block + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put <= 0) {
        return put == 0 ? EIO : errno;
      }
      done += put;
      position += put;
    }
  }
  return 0;
}

}  // namespace

bool CopyTail(std::FILE* from, std::uint64_t offset, std::FILE* to) {
  struct stat status {};
  if (std::fflush(to) != 0 || fstat(fileno(from), &status) != 0) {
    return false;
  }
  off_t position = static_cast<off_t>(offset);
  return CopyRange(fileno(from), position, status.st_size, fileno(to)) == 0;
}

namespace {

// Punches the blocks of [from, to) out of the file; false where the file
// system can't.
bool GiveBack(int fd, off_t from, off_t to) {
#if defined(__linux__)
  return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from) == 0;
#else
  (void)fd;
  (void)from;
  (void)to;
  return false;
#endif
}

// The blocks of a full disk that a move passes through memory when none it
// has copied are left to give back: they are read, given back, then written.
constexpr off_t kThroughMemory = off_t{1} << 16;

// Writes all of [data, data + length) to fd, at position or, when it is
// negative, where fd is; false when a write fails.
bool WriteAll(int fd, const char* data, std::size_t length, off_t position) {
  while (length > 0) {
    const ssize_t put = position < 0 ? write(fd, data, length) : pwrite(fd, data, length, position);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return false;
    }
    data += put;
    length -= static_cast<std::size_t>(put);
    if (position >= 0) {
      position += put;
    }
  }
  return true;
}

// Moves [position, stop) of a file on a full disk through memory: the
// bytes are read, the blocks from given_back to stop are given back, and
// the bytes are written to the end of out with the room that freed. When
// the write fails, out is cut back and the bytes go back where they were,
// into the room they had. True when they are in out.
bool MoveThroughMemory(int in, off_t& position, off_t stop, off_t& given_back, int out) {
  char bytes[kThroughMemory];
  const std::size_t length = static_cast<std::size_t>(stop - position);
  for (std::size_t got = 0; got < length;) {
    const ssize_t read = pread(in, bytes + got, length - got, position + static_cast<off_t>(got));
    if (read < 0 && errno == EINTR) {
      continue;
    }
    if (read <= 0) {
      return false;
    }
    got += static_cast<std::size_t>(read);
  }
  const off_t out_size = lseek(out, 0, SEEK_END);
  if (out_size < 0 || !GiveBack(in, given_back, stop)) {
    return false;
  }
  if (!WriteAll(out, bytes, length, -1)) {
    (void)!ftruncate(out, out_size);
    (void)lseek(out, out_size, SEEK_SET);
    // Given back only after they were read; a failed write back leaves the
    // file a hole here.
    (void)WriteAll(in, bytes, length, position);
    return false;
  }
  position = stop;
  given_back = stop;
  return true;
}

}  // namespace

bool MoveTail(const std::string& from, std::FILE* to, std::uint64_t& moved) {
  moved = 0;
  if (std::fflush(to) != 0) {
    return false;
  }
  // Giving room back needs the file open for writing; a file whose mode
  // forbids that is copied only.
  bool may_give_back = true;
  int in = open(from.c_str(), O_RDWR | O_CLOEXEC);
  if (in < 0) {
    may_give_back = false;
    in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  }
  const int out = fileno(to);
  struct stat status {};
  struct stat out_status {};
  if (in < 0 || fstat(in, &status) != 0 || fstat(out, &out_status) != 0) {
    if (in >= 0) {
      close(in);
    }
    return false;
  }
  // Room given back on another disk makes none where the move needs it.
  may_give_back = may_give_back && status.st_dev == out_status.st_dev;
  const off_t block = status.st_blksize > 0 ? status.st_blksize : 4096;
  const off_t end = status.st_size;
  // A piece at a time: once the disk is full, the room a move needs beyond
  // what it gives back is one piece.
  constexpr off_t kPiece = off_t{1} << 20;
  off_t position = 0;
  off_t given_back = 0;
  while (position < end) {
    const int error = CopyRange(in, position, std::min(end, position + kPiece), out);
    if (error == 0) {
      continue;
    }
    // Nothing is given back while the disk has room: a move that fails for
    // another reason (a file-size limit, a failing disk) leaves the file
    // whole. Only blocks whose bytes are all in `to` are given back, and
    // where none are, the next ones pass through memory; either way each
    // block given back makes room for the block of `to` that follows.
    if ((error != ENOSPC && error != EDQUOT) || !may_give_back) {
      break;
    }
    const off_t copied = position / block * block;
    if (copied > given_back) {
      if (!GiveBack(in, given_back, copied)) {
        break;
      }
      given_back = copied;
      continue;
    }
    if (block > kThroughMemory ||
        !MoveThroughMemory(in, position, std::min(end, given_back + kThroughMemory / block * block),
                           given_back, out)) {
      break;
    }
  }
  close(in);
  moved = static_cast<std::uint64_t>(position);
  return position >= end;
}

bool MoveIntoPlace(const std::string& temp_path, const std::string& final_path) {
  return std::rename(temp_path.c_str(), final_path.c_str()) == 0;
}

bool StreamIsAt(std::FILE* stream, const std::string& path) {
  struct stat open_file {};
  struct stat named {};
  return fstat(fileno(stream), &open_file) == 0 && lstat(path.c_str(), &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

bool SameFileFollowingLinks(const char* a, const char* b) {
  struct stat first {};
  struct stat second {};
  return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Attachments

std::FILE* OpenAttachment(const char* path, std::uint64_t& size) {
  // O_NONBLOCK only for the open itself: a FIFO would block it until a
  // writer came, and a regular file reads the same either way.
  const int fd = OpenWithoutHanging(path, O_RDONLY | O_CLOEXEC | O_NOCTTY, 0);
  if (fd < 0) {
    return nullptr;
  }
  struct stat status {};
  std::FILE* stream = nullptr;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) {
    stream = fdopen(fd, "rb");
  }
  if (stream == nullptr) {
    close(fd);
    return nullptr;
  }
  size = static_cast<std::uint64_t>(status.st_size);
  return stream;
}

std::string AttachmentName(const char* path) {
  // basename() strips trailing slashes first, but a path with one never
  // opens as a regular file: what follows the last slash is the name.
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace zeltourl::platform
