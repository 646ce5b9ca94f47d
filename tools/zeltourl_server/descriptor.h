// An open file descriptor, closed when it goes.
#ifndef ZELTOURL_SERVER_DESCRIPTOR_H
#define ZELTOURL_SERVER_DESCRIPTOR_H

#include <unistd.h>

#include <utility>

namespace zeltourl_server {

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  // False when closing reports an error: what was written may be lost.
  bool Close() {
    const bool closed = fd_ < 0 || close(fd_) == 0;
    fd_ = -1;
    return closed;
  }

 private:
  int fd_ = -1;
};

}  // namespace zeltourl_server

#endif
