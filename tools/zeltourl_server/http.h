// What a handler sees of a request and gives back as its answer.
#ifndef ZELTOURL_SERVER_HTTP_H
#define ZELTOURL_SERVER_HTTP_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "descriptor.h"

namespace zeltourl_server {

// A request's line and headers, as they came.
struct Request {
  std::string method;
  std::string target;
  // The path of the target, without its query.
  std::string path;
  bool http11 = true;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the first field called `name`, in any case, or empty.
  const std::string& Field(const char* name) const;
  bool HasField(const char* name) const;
};

// How reading a body ended.
enum class BodyEnd {
  kWhole,
  // The handler's sink asked for no more.
  kRefused,
  // The client ended its side, or the connection failed, before the end.
  kCutShort,
  // No byte came for the silence limit.
  kStalled,
  // The request ran out of its time, though bytes kept coming.
  kOutOfTime,
  // The server is stopping.
  kStopped,
  // The body is not framed as its head says (a chunk not framed exactly).
  kBadFraming,
};

// A request's body, read as the handler asks for it. Nothing of it is read,
// and no "100 Continue" is sent, until the handler reads: a request refused
// before is refused at once.
class Body {
 public:
  using Sink = std::function<bool(const char* data, std::size_t size)>;
  virtual ~Body() = default;
  // Passes every byte of the body to `sink`, in order; true once all of it
  // came. On false, end() says why.
  virtual bool Read(const Sink& sink) = 0;
  virtual BodyEnd end() const = 0;
  // For kBadFraming, what is wrong with the body, a line of text.
  virtual const char* fault() const = 0;
};

// An answer: its status, its headers, and a body from memory or a file.
struct Answer {
  int status = 200;
  // Headers beyond Content-Length, Content-Type and the connection's own.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;
  std::string content;
  // When set, the body is `file_size` bytes of this file instead.
  std::shared_ptr<Descriptor> file;
  std::uint64_t file_size = 0;
  // What the answer keeps until it has gone out (its share of the memory
  // budget).
  std::shared_ptr<void> held;

  void Set(int code, std::string text, const char* type = "text/plain") {
    status = code;
    content = std::move(text);
    content_type = type;
  }
};

// The reason phrase of a status.
const char* Reason(int status);

}  // namespace zeltourl_server

#endif
