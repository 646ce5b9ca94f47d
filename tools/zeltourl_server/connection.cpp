#include "connection.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zeltourl_server {

namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

// How a request's head says its body ends.
enum class Framing { kNone, kLength, kChunked };

bool SameLetters(const std::string& a, const char* b) {
  return a.size() == std::strlen(b) && std::equal(a.begin(), a.end(), b, [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Trimmed(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// Whether `c` is one of `set`; the terminator of `set` is not one of them.
bool OneOf(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A header name, or a method, is a token: no blank, no separator, no
// control byte.
bool IsToken(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || OneOf(c, "!#$%&'*+-.^_`|~");
  });
}

// A Host value is a host name or address and an optional port: letters,
// digits and the few marks a URI's authority may hold without its user
// part. It may be empty.
bool IsHost(const std::string& value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || OneOf(c, "-._~!$&'()*+,;=:%[]");
  });
}

// Why the bytes of a head do not make lines that every reader splits alike,
// or null. Its parser ends a line at LF and its head at an empty line ending
// in CRLF; a peer may end lines at a lone LF or CR as well. Each line must
// end in CRLF, with no other CR and no NUL in it.
const char* LineFault(const std::string& head) {
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\0') return "the request's head holds a NUL byte\n";
    if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) {
      return "the request's head holds a CR that does not end a line\n";
    }
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) {
      return "a line of the request's head does not end in CRLF\n";
    }
  }
  return nullptr;
}

// Whether a request line is a method, a target and a version, one space
// apart, and its version one served.
bool IsRequestLine(const std::string& line, bool& http11) {
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
  if (second == std::string::npos || second == first + 1) return false;
  const std::string version = line.substr(second + 1);
  http11 = version == "HTTP/1.1";
  return IsToken(line.substr(0, first)) && (http11 || version == "HTTP/1.0");
}

// Why a request head, as it came, does not tell beyond doubt where its body
// ends and the next request begins, or null. A server and a peer in front
// of it that read such a head differently see different requests in the
// same bytes.
const char* FramingFault(const std::string& head, Framing& framing) {
  framing = Framing::kNone;
  if (const char* fault = LineFault(head)) return fault;
  // Every line ends in CRLF now: the head ends at the first empty one, as
  // for the parser.
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = head.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = head.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    lines.push_back(std::move(line));
  }
  if (lines.empty()) return nullptr;
  bool http11 = false;
  if (!IsRequestLine(lines[0], http11)) {
    return "the request line is not a method, a target and a version, one space apart\n";
  }
  std::vector<std::string> lengths;
  std::string codings;
  bool coded = false;
  std::size_t hosts = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line[0] == ' ' || line[0] == '\t') return "a header line is folded onto the next one\n";
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return "a header line has no colon\n";
    const std::string name = line.substr(0, colon);
    if (!IsToken(name)) return "a header name holds a blank or a separator\n";
    const std::string value = Trimmed(line.substr(colon + 1));
    if (SameLetters(name, "Content-Length")) lengths.push_back(value);
    if (SameLetters(name, "Host") && ++hosts == 1 && !IsHost(value)) {
      return "the Host header is not a host and port\n";
    }
    if (SameLetters(name, "Transfer-Encoding")) {
      codings += (coded ? "," : "") + value;
      coded = true;
    }
  }
  if (coded && !lengths.empty()) {
    return "the request has both a Content-Length and a Transfer-Encoding\n";
  }
  if (coded && !SameLetters(Trimmed(codings), "chunked")) {
    return "the only transfer coding served is chunked, alone\n";
  }
  for (const std::string& length : lengths) {
    // 18 digits at most: no length overflows.
    if (length.empty() || length.size() > 18 ||
        length.find_first_not_of("0123456789") != std::string::npos) {
      return "a Content-Length is not a decimal number\n";
    }
    if (std::strtoull(length.c_str(), nullptr, 10) !=
        std::strtoull(lengths[0].c_str(), nullptr, 10)) {
      return "the request has differing Content-Length values\n";
    }
  }
  if (http11 && hosts != 1) return "an HTTP/1.1 request needs one Host header\n";
  framing = coded ? Framing::kChunked : lengths.empty() ? Framing::kNone : Framing::kLength;
  return nullptr;
}

// Follows a chunked body byte by byte, ahead of the parser, so that a body
// framed otherwise than exactly is refused before the parser acts on a byte
// of it: each size in hexadecimal digits with an optional extension, each
// line ending in CRLF, and no trailer.
class ChunkCheck {
 public:
  // Why the next bytes of the body are not its chunks exactly, or null;
  // `checked` is set to how many of them belong to the body, which may end
  // within them.
  const char* Check(const char* data, std::size_t size, std::size_t& checked);
  bool done() const { return chunk_ == Chunk::kDone; }

 private:
  enum class Chunk {
    kSizeFirst,
    kSize,
    kBeforeExtension,
    kExtension,
    kSizeLineEnd,
    kData,
    kDataEnd,
    kDataLineEnd,
    kTrailer,
    kEnd,
    kDone
  };
  Chunk chunk_ = Chunk::kSizeFirst;
  std::uint64_t chunk_left_ = 0;
};

const char* ChunkCheck::Check(const char* data, std::size_t size, std::size_t& checked) {
  static const char kBadSize[] = "a chunk size is not a hexadecimal number on a line of its own\n";
  std::size_t i = 0;
  for (; i < size && chunk_ != Chunk::kDone; ++i) {
    const char c = data[i];
    switch (chunk_) {
      case Chunk::kSizeFirst:
        if (!IsHexDigit(c)) return kBadSize;
        chunk_left_ = 0;
        chunk_ = Chunk::kSize;
        [[fallthrough]];
      case Chunk::kSize:
        if (IsHexDigit(c)) {
          // 15 hex digits of length at most: none overflows.
          if (chunk_left_ >> 56 != 0) return kBadSize;
          chunk_left_ = chunk_left_ * 16 +
                        static_cast<std::uint64_t>(std::isdigit(static_cast<unsigned char>(c))
                                                       ? c - '0'
                                                       : std::tolower(c) - 'a' + 10);
        } else if (c == ' ' || c == '\t') {
          chunk_ = Chunk::kBeforeExtension;
        } else if (c == ';') {
          chunk_ = Chunk::kExtension;
        } else if (c == '\r') {
          chunk_ = Chunk::kSizeLineEnd;
        } else {
          return kBadSize;
        }
        break;
      case Chunk::kBeforeExtension:
        if (c == ';') {
          chunk_ = Chunk::kExtension;
        } else if (c != ' ' && c != '\t') {
          return kBadSize;
        }
        break;
      case Chunk::kExtension:
        if (c == '\r') {
          chunk_ = Chunk::kSizeLineEnd;
        } else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
          return "a chunk extension holds a control byte\n";
        }
        break;
      case Chunk::kSizeLineEnd:
        if (c != '\n') return "a chunk size line does not end in CRLF\n";
        chunk_ = chunk_left_ == 0 ? Chunk::kTrailer : Chunk::kData;
        break;
      case Chunk::kData: {
        const std::size_t taken =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, size - i));
        chunk_left_ -= taken;
        i += taken - 1;
        if (chunk_left_ == 0) chunk_ = Chunk::kDataEnd;
        break;
      }
      case Chunk::kDataEnd:
        if (c != '\r') return "a chunk's data is not followed by CRLF\n";
        chunk_ = Chunk::kDataLineEnd;
        break;
      case Chunk::kDataLineEnd:
        if (c != '\n') return "a chunk's data is not followed by CRLF\n";
        chunk_ = Chunk::kSizeFirst;
        break;
      case Chunk::kTrailer:
        if (c != '\r') return "a chunked body has a trailer, which the server does not take\n";
        chunk_ = Chunk::kEnd;
        break;
      case Chunk::kEnd:
        if (c != '\n') return "a chunked body does not end in CRLF\n";
        chunk_ = Chunk::kDone;
        break;
      case Chunk::kDone:
        break;
    }
  }
  checked = i;
  return nullptr;
}

// The words of a request line as far as they go, for the log of a request
// refused before its head could be read: its method and its target.
void FirstWords(const std::string& head, std::string& method, std::string& target) {
  std::string line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> words;
  for (std::size_t start = 0; start < line.size() && words.size() < 2;) {
    const std::size_t end = std::min(line.find(' ', start), line.size());
    if (end > start) words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  method = words.empty() ? std::string() : words[0];
  target = words.size() < 2 ? std::string() : words[1];
}

// Boost.Beast's request parser, filling a Request as its head is read and
// passing the bytes of its body, its chunks undone, to a sink.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {}
  void set_sink(const Body::Sink* sink) { sink_ = sink; }
  // Whether the sink asked for no more.
  bool refused() const { return refused_; }

 private:
  void on_request_impl(http::verb, string_view method, string_view target, int version,
                       error_code& ec) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.http11 = version == 11;
    if (version != 10 && version != 11) ec = http::error::bad_version;
  }
  void on_response_impl(int, string_view, int, error_code& ec) override {
    ec = http::error::bad_line_ending;
  }
  void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
    request_.fields.emplace_back(std::string(name.data(), name.size()),
                                 std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override {
    return Pass(body.data(), body.size(), ec);
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return Pass(body.data(), body.size(), ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t Pass(const char* data, std::size_t size, error_code& ec) {
    if (sink_ == nullptr || !(*sink_)(data, size)) {
      refused_ = true;
      ec = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
    }
    return size;
  }

  Request& request_;
  const Body::Sink* sink_ = nullptr;
  bool refused_ = false;
};

// The numeric address and port of a socket's end.
std::string PeerAddress(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  char host[NI_MAXHOST];
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, nullptr,
                  0, NI_NUMERICHOST) != 0) {
    return std::string();
  }
  return host;
}

bool HasToken(const std::string& list, const char* token) {
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t end = std::min(list.find(',', start), list.size());
    if (SameLetters(Trimmed(list.substr(start, end - start)), token)) return true;
    start = end + 1;
  }
  return false;
}

// One client connection: its requests one after the other, each read
// through the parser and answered by the handler, every wait bounded by the
// limits and ended at once when the server stops.
class Connection final : public Body {
 public:
  Connection(int socket, const Limits& limits, int stop_fd, const Handler& handler,
             const Logger& logger)
      : socket_(socket),
        limits_(limits),
        stop_fd_(stop_fd),
        handler_(handler),
        logger_(logger),
        peer_(PeerAddress(socket)) {}

  void Serve();

  bool Read(const Sink& sink) override;
  BodyEnd end() const override { return end_of_body_; }
  const char* fault() const override { return fault_; }

 private:
  enum class Wait { kReady, kTimedOut, kStopped };
  enum class Got { kBytes, kClosed, kTimedOut, kOutOfTime, kStopped };

  // Reads the next request's head; false when the connection ends without
  // a request to answer, or after the refusal of one.
  bool ReadHead();
  // Serves the request whose head was read; false when the connection ends
  // after it.
  bool Answer(bool last);
  // Answers with `status` and `why`, and ends the connection after it.
  void Refuse(int status, const char* why);
  void Send(const zeltourl_server::Answer& answer, bool close);
  void Log(int status);

  Wait WaitFor(short events, std::chrono::milliseconds limit) const;
  // Until the socket takes more of an answer, as long as bytes of it keep
  // leaving, and for the silence limit once none do.
  Wait WaitToWrite() const;
  // More bytes into the buffer, within the deadline of the head or of the
  // request.
  Got Fill();
  bool Write(const char* data, std::size_t size);
  bool WriteFile(int fd, std::uint64_t size);

  const int socket_;
  const Limits& limits_;
  const int stop_fd_;
  const Handler& handler_;
  const Logger& logger_;
  const std::string peer_;

  // Bytes received and not yet taken.
  std::vector<char> buffer_ = std::vector<char>(std::size_t{1} << 16);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;

  // The current request.
  bool in_head_ = false;
  std::chrono::steady_clock::time_point head_deadline_;
  std::chrono::steady_clock::time_point request_deadline_;
  std::string head_;
  std::string method_;
  std::string target_;
  Request request_;
  std::unique_ptr<RequestParser> parser_;
  Framing framing_ = Framing::kNone;
  ChunkCheck chunks_;
  // Of the buffer's bytes from begin_, how many the chunk check has passed.
  std::size_t checked_ = 0;
  bool read_ = false;
  BodyEnd end_of_body_ = BodyEnd::kWhole;
  const char* fault_ = "";
  std::uint64_t body_read_ = 0;
  bool cut_ = false;
};

Connection::Wait Connection::WaitFor(short events, std::chrono::milliseconds limit) const {
  pollfd waits[2] = {{socket_, events, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    const int count = poll(waits, 2, static_cast<int>(std::max<long long>(limit.count(), 0)));
    if (count < 0 && errno == EINTR) continue;
    if (waits[1].revents != 0) return Wait::kStopped;
    // A poll error, or an error or hang-up on the socket, is for the read
    // or write that follows to report.
    return count == 0 ? Wait::kTimedOut : Wait::kReady;
  }
}

Connection::Wait Connection::WaitToWrite() const {
  // A full socket takes more only once about half its buffer has drained,
  // so a client that reads slowly but steadily can leave it full for longer
  // than the silence limit. The bytes still queued on it tell whether any
  // went: the limit runs only while none do.
  constexpr std::chrono::milliseconds kLook{250};
  int queued = -1;
  if (ioctl(socket_, SIOCOUTQ, &queued) != 0) queued = -1;
  auto silent_since = std::chrono::steady_clock::now();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        silent_since + limits_.silence - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::kTimedOut;
    const Wait wait = WaitFor(POLLOUT, std::min(left, kLook));
    if (wait != Wait::kTimedOut) return wait;
    int now_queued = -1;
    if (ioctl(socket_, SIOCOUTQ, &now_queued) != 0) now_queued = -1;
    if (queued >= 0 && now_queued >= 0 && now_queued < queued) {
      silent_since = std::chrono::steady_clock::now();
    }
    queued = now_queued;
  }
}

Connection::Got Connection::Fill() {
  // What is left is moved to the front, to make room behind it.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    // A head, or a request, that keeps coming, however fast, still ends at
    // its deadline.
    const auto deadline = in_head_ ? head_deadline_ : request_deadline_;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Got::kOutOfTime;
    // The wait comes first, and also sees the server stopping while bytes
    // keep coming.
    const std::chrono::milliseconds limit = std::min(limits_.silence, left);
    const Wait wait = WaitFor(POLLIN, limit);
    if (wait == Wait::kStopped) return Got::kStopped;
    // The wait ended at the deadline rather than for a silence.
    if (wait == Wait::kTimedOut) return limit < limits_.silence ? Got::kOutOfTime : Got::kTimedOut;
    const ssize_t got = recv(socket_, buffer_.data() + end_, buffer_.size() - end_, 0);
    if (got > 0) {
      end_ += static_cast<std::size_t>(got);
      return Got::kBytes;
    }
    if (got == 0) return Got::kClosed;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return Got::kClosed;
  }
}

bool Connection::Write(const char* data, std::size_t size) {
  // What can go out at once still goes when the server stops, such as the
  // answer that says so; only waiting for the client ends.
  while (size > 0) {
    const ssize_t sent = send(socket_, data, size, MSG_NOSIGNAL);
    if (sent >= 0) {
      data += sent;
      size -= static_cast<std::size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || WaitToWrite() != Wait::kReady) {
      return false;
    }
  }
  return true;
}

bool Connection::WriteFile(int fd, std::uint64_t size) {
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < size) {
    const std::uint64_t left = size - static_cast<std::uint64_t>(offset);
    const ssize_t sent = sendfile(socket_, fd, &offset,
                                  static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 30)));
    // The file got shorter than it was: the answer cannot be whole.
    if (sent == 0) return false;
    if (sent > 0) continue;
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || WaitToWrite() != Wait::kReady) {
      return false;
    }
  }
  return true;
}

void Connection::Log(int status) {
  LogEntry entry;
  entry.client = peer_;
  entry.method = method_;
  entry.target = target_;
  entry.status = status;
  const bool has_body =
      request_.HasField("Content-Length") || request_.HasField("Transfer-Encoding");
  if (has_body || body_read_ > 0) entry.length = std::to_string(body_read_);
  entry.cut = cut_;
  logger_(entry);
}

void Connection::Send(const zeltourl_server::Answer& answer, bool close) {
  std::string head =
      "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) + "\r\n";
  for (const auto& [name, value] : answer.headers)
    head.append(name).append(": ").append(value) += "\r\n";
  const std::uint64_t length = answer.file ? answer.file_size : answer.content.size();
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  if (!answer.content_type.empty()) head += "Content-Type: " + answer.content_type + "\r\n";
  if (close) {
    head += "Connection: close\r\n";
  } else {
    // An HTTP/1.0 client asked for the connection to be kept; the limits of
    // keeping it are stated for every client.
    if (!request_.http11) head += "Connection: keep-alive\r\n";
    head += "Keep-Alive: timeout=" +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits_.idle).count()) +
            ", max=" + std::to_string(limits_.requests_per_connection) + "\r\n";
  }
  head += "\r\n";
  // An answer to HEAD has no body, only its length.
  const bool body = request_.method != "HEAD";
  bool whole = false;
  if (answer.file) {
    whole = Write(head.data(), head.size()) &&
            (!body || WriteFile(answer.file->get(), answer.file_size));
  } else {
    if (body) head += answer.content;
    whole = Write(head.data(), head.size());
  }
  cut_ = !whole;
}

void Connection::Refuse(int status, const char* why) {
  zeltourl_server::Answer answer;
  answer.Set(status, why);
  Send(answer, true);
  Log(status);
}

bool Connection::ReadHead() {
  head_.clear();
  method_.clear();
  target_.clear();
  request_ = Request();
  body_read_ = 0;
  cut_ = false;
  read_ = false;
  end_of_body_ = BodyEnd::kWhole;
  fault_ = "";
  if (begin_ == end_ && WaitFor(POLLIN, limits_.idle) != Wait::kReady) return false;
  in_head_ = true;
  const auto now = std::chrono::steady_clock::now();
  request_deadline_ = now + limits_.request;
  head_deadline_ = now + std::min(limits_.head, limits_.request);
  std::size_t lines = 0;
  std::size_t skipped = 0;
  std::size_t line_start = 0;
  for (;;) {
    while (begin_ < end_) {
      const char c = buffer_[begin_++];
      // Empty lines before a request line are none of it.
      if (lines == 0 && (head_.empty() || head_ == "\r")) {
        if (head_.empty() && c == '\r') {
          head_ = "\r";
          continue;
        }
        if (head_ == "\r" && c == '\n') {
          head_.clear();
          if ((skipped += 2) > limits_.head_bytes) {
            Refuse(431, "the request line and headers are longer than the server takes\n");
            return false;
          }
          continue;
        }
      }
      head_ += c;
      if (head_.size() + skipped > limits_.head_bytes) {
        FirstWords(head_, method_, target_);
        Refuse(431, "the request line and headers are longer than the server takes\n");
        return false;
      }
      if (c != '\n') continue;
      const std::size_t line = head_.size() - line_start;
      line_start = head_.size();
      if (line == 1 || (line == 2 && head_[head_.size() - 2] == '\r')) {
        in_head_ = false;
        return true;
      }
      if (++lines > limits_.header_lines + 1) {
        FirstWords(head_, method_, target_);
        Refuse(431, "more header lines than the server takes\n");
        return false;
      }
    }
    const Got got = Fill();
    if (got == Got::kBytes) continue;
    FirstWords(head_, method_, target_);
    switch (got) {
      case Got::kClosed:
        // A connection closed between requests ends without a word.
        if (!head_.empty()) Refuse(400, "the request's head is cut short\n");
        return false;
      case Got::kTimedOut:
        Refuse(408, "the request's head stalled before its end\n");
        return false;
      case Got::kOutOfTime:
        Refuse(408, "the request's head took longer to come than the server gives it\n");
        return false;
      case Got::kStopped:
        // A request begun is answered and logged, as one whose body is
        // under way at the stop is.
        if (!head_.empty()) Refuse(503, "the server is stopping\n");
        return false;
      default:
        return false;
    }
  }
}

bool Connection::Answer(bool last) {
  FirstWords(head_, method_, target_);
  if (const char* fault = FramingFault(head_, framing_)) {
    Refuse(400, fault);
    return false;
  }
  // The words are the method, the target and the version, one space
  // apart, as checked.
  if (target_.size() > limits_.target_bytes) {
    Refuse(414, "the request target is longer than the server takes\n");
    return false;
  }
  // The parser takes no control byte in a target, which the log shows
  // escaped: it reads the target written with them percent-encoded.
  std::string parsed;
  parsed.reserve(head_.size());
  const std::size_t line_end = head_.find('\n');
  for (std::size_t i = 0; i < head_.size(); ++i) {
    const auto byte = static_cast<unsigned char>(head_[i]);
    if (i < line_end && ((byte < 0x20 && byte != '\r') || byte == 0x7f)) {
      static const char kHex[] = "0123456789ABCDEF";
      parsed += '%';
      parsed += kHex[byte >> 4];
      parsed += kHex[byte & 15];
    } else {
      parsed += head_[i];
    }
  }
  parser_ = std::make_unique<RequestParser>(request_);
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(parsed.size() + 1, std::numeric_limits<std::uint32_t>::max())));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  error_code ec;
  const std::size_t taken = parser_->put(boost::asio::buffer(parsed), ec);
  if (ec || taken != parsed.size() || !parser_->is_header_done()) {
    Refuse(400, "the request's head is not one the server reads\n");
    return false;
  }
  request_.target = target_;
  request_.path = target_.substr(0, target_.find('?'));
  parser_->eager(true);
  chunks_ = ChunkCheck();
  checked_ = 0;

  zeltourl_server::Answer answer;
  try {
    answer = handler_(request_, *this);
  } catch (const std::exception&) {
    // No memory for it: this request fails, the server goes on.
    answer = zeltourl_server::Answer();
    answer.Set(500, "the server could not take the request\n");
  }
  // Where a body was not read to its end, or was refused, where the next
  // request begins is in doubt.
  const bool doubt = !parser_->is_done() || answer.status == 400 || answer.status == 408 ||
                     answer.status == 413 || answer.status == 414 || answer.status == 431;
  const bool asked_to_close = request_.http11
                                  ? HasToken(request_.Field("Connection"), "close")
                                  : !HasToken(request_.Field("Connection"), "keep-alive");
  const bool close = doubt || asked_to_close || last;
  Send(answer, close);
  Log(answer.status);
  parser_.reset();
  return !close && !cut_;
}

bool Connection::Read(const Sink& sink) {
  if (read_) return false;
  read_ = true;
  if (parser_->is_done()) return true;
  // The client was asked to wait for this before it sends the body.
  if (request_.http11 && SameLetters(request_.Field("Expect"), "100-continue")) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!Write(kContinue, sizeof kContinue - 1)) {
      end_of_body_ = BodyEnd::kCutShort;
      return false;
    }
  }
  parser_->set_sink(&sink);
  const auto failed = [this](BodyEnd why) {
    end_of_body_ = why;
    parser_->set_sink(nullptr);
    return false;
  };
  for (;;) {
    // The chunks are checked before the parser reads a byte of them; the
    // bytes after the end of the body are the next request's.
    if (framing_ == Framing::kChunked && !chunks_.done() && begin_ + checked_ < end_) {
      std::size_t checked = 0;
      if (const char* fault = chunks_.Check(buffer_.data() + begin_ + checked_,
                                            end_ - begin_ - checked_, checked)) {
        fault_ = fault;
        return failed(BodyEnd::kBadFraming);
      }
      checked_ += checked;
    }
    const std::size_t ready = framing_ == Framing::kChunked ? checked_ : end_ - begin_;
    if (ready > 0) {
      error_code ec;
      const std::size_t taken =
          parser_->put(boost::asio::const_buffer(buffer_.data() + begin_, ready), ec);
      begin_ += taken;
      checked_ = framing_ == Framing::kChunked ? checked_ - std::min(checked_, taken) : 0;
      body_read_ += taken;
      if (parser_->refused()) return failed(BodyEnd::kRefused);
      if (ec && ec != http::error::need_more) {
        fault_ = "the body cannot be read as its head frames it\n";
        return failed(BodyEnd::kBadFraming);
      }
      if (parser_->is_done()) {
        parser_->set_sink(nullptr);
        end_of_body_ = BodyEnd::kWhole;
        return true;
      }
      if (taken > 0) continue;
    }
    if (end_ - begin_ == buffer_.size()) {
      // The parser needs more than the buffer holds to go on: a chunk's
      // line that long is no chunk's.
      fault_ = "a chunk size line is longer than the server reads\n";
      return failed(BodyEnd::kBadFraming);
    }
    switch (Fill()) {
      case Got::kBytes:
        break;
      case Got::kClosed:
        return failed(BodyEnd::kCutShort);
      case Got::kTimedOut:
        return failed(BodyEnd::kStalled);
      case Got::kOutOfTime:
        return failed(BodyEnd::kOutOfTime);
      case Got::kStopped:
        return failed(BodyEnd::kStopped);
    }
  }
}

void Connection::Serve() {
  for (std::size_t count = 1; ReadHead(); ++count) {
    if (!Answer(count >= limits_.requests_per_connection)) break;
  }
}

}  // namespace

const std::string& Request::Field(const char* name) const {
  static const std::string kNone;
  for (const auto& [key, value] : fields) {
    if (SameLetters(key, name)) return value;
  }
  return kNone;
}

bool Request::HasField(const char* name) const {
  return std::any_of(fields.begin(), fields.end(),
                     [name](const auto& field) { return SameLetters(field.first, name); });
}

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// Worker threads for the connections: one more whenever a connection finds
// none free, up to the limit; beyond it, a connection is answered 503 at
// once rather than after it waited for one without end.
class Server::Workers {
 public:
  Workers(Server& server) : server_(server) {}
  ~Workers() { Shutdown(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Take(int socket) {
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_.push_back(socket);
    // A thread started and not yet waiting takes a job as an idle one does.
    if (jobs_.size() > idle_ + starting_ && threads_.size() < server_.limits_.connections) {
      try {
        threads_.emplace_back([this] { Work(); });
        ++starting_;
      } catch (const std::system_error&) {
        // No thread to be had: a connection with no worker at all is
        // served here rather than never.
        if (threads_.empty()) {
          jobs_.pop_back();
          lock.unlock();
          server_.ServeOne(socket);
          return;
        }
      }
    }
    if (jobs_.size() > idle_ + starting_) {
      jobs_.pop_back();
      lock.unlock();
      server_.TurnAway(socket);
      return;
    }
    wake_.notify_one();
  }

  void Shutdown() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shutting_down_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    --starting_;
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return !jobs_.empty() || shutting_down_; });
      --idle_;
      if (jobs_.empty()) return;
      const int socket = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      server_.ServeOne(socket);
      lock.lock();
    }
  }

  Server& server_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<int> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t starting_ = 0;
  bool shutting_down_ = false;
};

Server::Server(const Limits& limits, Handler handler, Logger logger)
    : limits_(limits), handler_(std::move(handler)), logger_(std::move(logger)) {
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
}

Server::~Server() {
  if (listener_ >= 0) close(listener_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

int Server::Bind(const std::string& host, int port, const std::function<void(int)>& options) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int bound = -1;
  for (const addrinfo* address = found; address != nullptr && bound < 0;
       address = address->ai_next) {
    const int socket =
        ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (socket < 0) continue;
    options(socket);
    if (address->ai_family == AF_INET6) {
      // "::" takes IPv4 clients too.
      const int no = 0;
      setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // A queue as long as the system allows: a burst of clients beyond a
    // short one waits for its connections to be retried, a second or more.
    if (::bind(socket, address->ai_addr, address->ai_addrlen) != 0 ||
        ::listen(socket, SOMAXCONN) != 0 ||
        getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      close(socket);
      continue;
    }
    listener_ = socket;
    bound = local.ss_family == AF_INET6
                ? ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port)
                : ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
  }
  freeaddrinfo(found);
  return bound;
}

void Server::Run() {
  Workers workers(*this);
  pollfd waits[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  for (;;) {
    const int count = poll(waits, 2, -1);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 || waits[1].revents != 0) break;
    const int socket = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (socket >= 0) {
      workers.Take(socket);
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // No descriptor for it now: the connection waits in the queue a
      // little, rather than the loop spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  workers.Shutdown();
}

void Server::Shutdown() {
  // The pipe stays readable from now on, for every wait.
  const char byte = 0;
  while (::write(stop_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

void Server::ServeOne(int socket) {
  // Answers go out as written: with Nagle's delay, a keep-alive client
  // waited for its delayed acknowledgement on every request.
  const int yes = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  try {
    Connection connection(socket, limits_, stop_pipe_[0], handler_, logger_);
    connection.Serve();
  } catch (const std::exception&) {
    // No memory for the connection: it ends, the server goes on.
  }
  shutdown(socket, SHUT_RDWR);
  close(socket);
}

void Server::TurnAway(int socket) {
  static const char kBusy[] =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
      "Content-Length: 39\r\nConnection: close\r\nRetry-After: 1\r\n\r\n"
      "every connection of the server is busy\n";
  const ssize_t sent = send(socket, kBusy, sizeof kBusy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  static_cast<void>(sent);
  LogEntry entry;
  entry.client = PeerAddress(socket);
  entry.status = 503;
  logger_(entry);
  shutdown(socket, SHUT_WR);
  close(socket);
}

}  // namespace zeltourl_server
