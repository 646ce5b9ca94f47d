#include "frame/platform.h"

#include <syslog.h>

#include <cstring>

namespace zeltourl::platform {

std::FILE* OpenWriteStream(const char* path, StreamMode /*mode*/) {
  // The C runtime here does not translate line ends, so text mode is made
  // by WriteStream; both modes open the same binary stream. "e" keeps the
  // descriptor out of programs the host starts meanwhile.
  return std::fopen(path, "wbe");
}

std::size_t WriteStream(std::FILE* stream, StreamMode mode, const char* data,
                        std::size_t size) {
  if (mode == StreamMode::kBinary) {
    return std::fwrite(data, 1, size, stream);
  }
  std::size_t done = 0;
  while (done < size) {
    const void* lf = std::memchr(data + done, '\n', size - done);
    const std::size_t run =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - (data + done))
           : size - done;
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

void DebugOutput(const char* message) {
  // The host owns its syslog identity: no openlog, and the message is never
  // taken as a format.
  syslog(LOG_USER | LOG_DEBUG, "%s", message);
}

}  // namespace zeltourl::platform
