// The few things that differ between operating systems. Each platform has
// one implementation of this header; nothing outside it tests the platform.
#ifndef ZELTOURL_FRAME_PLATFORM_H
#define ZELTOURL_FRAME_PLATFORM_H

#include <cstddef>
#include <cstdio>

namespace zeltourl::platform {

enum class StreamMode {
  kBinary,  // every byte stored as written
  kText,    // each LF stored as CR LF, as the Windows runtime's text mode does
};

// Creates or truncates the file at path for writing; null when it can't.
std::FILE* OpenWriteStream(const char* path, StreamMode mode);

// Writes size bytes to a stream from OpenWriteStream. Returns how many of
// the caller's bytes were stored; fewer than size means the write failed.
std::size_t WriteStream(std::FILE* stream, StreamMode mode, const char* data,
                        std::size_t size);

// Hands one finished trace message to the platform's debug output channel.
void DebugOutput(const char* message);

}  // namespace zeltourl::platform

#endif
