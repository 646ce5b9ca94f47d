#include "connection.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zeltourl_server {

namespace {

thread_local Connection* current_connection = nullptr;
// Set while the listener's own thread turns a connection away.
thread_local bool turning_away = false;

// The answer to a connection that finds every worker busy: at once, rather
// than after it waited for one without end.
void TurnAway(int socket) {
  static const char kBusy[] =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
      "Content-Length: 39\r\nConnection: close\r\nRetry-After: 1\r\n\r\n"
      "every connection of the server is busy\n";
  const ssize_t sent = send(socket, kBusy, sizeof kBusy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  static_cast<void>(sent);
}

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

const char* Reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

// The numeric address and port of a socket's end.
void Address(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                  sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

// Worker threads for the connections: one more whenever a connection finds
// none free, up to the limit. cpp-httplib's own pool has a fixed few, so a
// handful of idle clients held every other one back.
class Workers final : public httplib::TaskQueue {
 public:
  explicit Workers(std::size_t limit) : limit_(limit) {}

  void enqueue(std::function<void()> job) override {
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    // A thread started and not yet waiting takes a job as an idle one does.
    if (jobs_.size() > idle_ + starting_ && threads_.size() < limit_) {
      try {
        threads_.emplace_back([this] { Work(); });
        ++starting_;
      } catch (const std::system_error&) {
        // No thread to be had: a connection with no worker at all is
        // served here rather than never.
        if (threads_.empty()) {
          std::function<void()> alone = std::move(jobs_.back());
          jobs_.pop_back();
          lock.unlock();
          alone();
          return;
        }
      }
    }
    if (jobs_.size() > idle_ + starting_ && threads_.size() >= limit_) {
      // Every worker is busy: the connection is answered 503 here.
      std::function<void()> refused = std::move(jobs_.back());
      jobs_.pop_back();
      lock.unlock();
      turning_away = true;
      refused();
      turning_away = false;
      return;
    }
    wake_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shutting_down_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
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
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t starting_ = 0;
  bool shutting_down_ = false;
};

}  // namespace

Connection::Connection(int socket, const Limits& limits, int stop_fd)
    : socket_(socket), limits_(limits), stop_fd_(stop_fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    Address(address, length, peer_, peer_port_);
  }
  length = sizeof address;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    Address(address, length, local_, local_port_);
  }
}

Connection* Connection::Current() { return current_connection; }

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

std::chrono::milliseconds Connection::ReadLimit() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      (in_head_ ? head_deadline_ : request_deadline_) - std::chrono::steady_clock::now());
  return std::min(limits_.silence, left);
}

ssize_t Connection::Failed(Wait why) {
  timed_out_ = why == Wait::kTimedOut;
  out_of_time_ = false;
  stopped_ = why == Wait::kStopped;
  return -1;
}

bool Connection::WaitForRequest() {
  timed_out_ = false;
  out_of_time_ = false;
  answer_cut_ = false;
  if (begin_ == end_ && WaitFor(POLLIN, limits_.idle) != Wait::kReady) return false;
  in_head_ = true;
  framing_ = Framing::kLength;
  body_read_ = 0;
  head_.clear();
  line_start_ = 0;
  head_lines_ = 0;
  limit_held_ = false;
  passed_on_ = 0;
  held_too_much_ = false;
  const auto now = std::chrono::steady_clock::now();
  request_deadline_ = now + limits_.request;
  head_deadline_ = now + std::min(limits_.head, limits_.request);
  return true;
}

void Connection::EndOfHead() {
  in_head_ = false;
  const char* fault = FramingFault(head_, framing_);
  std::string().swap(head_);
  chunk_ = Chunk::kSizeFirst;
  if (fault != nullptr) Refuse(400, fault);
}

const char* Connection::ChunkFault(const char* data, std::size_t size) {
  static const char kBadSize[] = "a chunk size is not a hexadecimal number on a line of its own\n";
  for (std::size_t i = 0; i < size; ++i) {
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
        return "the chunked body goes on after its end\n";
    }
  }
  return nullptr;
}

void Connection::Refuse(int status, const char* why) {
  if (refused_ != 0) return;
  const std::string body = why;
  const std::string answer =
      "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
      "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < answer.size();) {
    const ssize_t wrote = write(answer.data() + sent, answer.size() - sent);
    if (wrote <= 0) break;
    sent += static_cast<std::size_t>(wrote);
  }
  refused_ = status;
  closing_ = true;
}

bool Connection::is_readable() const {
  return begin_ < end_ || WaitFor(POLLIN, ReadLimit()) == Wait::kReady;
}

bool Connection::is_writable() const { return WaitToWrite() == Wait::kReady; }

ssize_t Connection::read(char* ptr, size_t size) {
  if (refused_ != 0) return -1;
  // A request with neither a length nor a coding has no body: what follows
  // its head is the next request.
  if (!in_head_ && framing_ == Framing::kNone) return 0;
  if (!in_head_ && limit_held_ && body_read_ - passed_on_ > limits_.held_body) {
    held_too_much_ = true;
    return -1;
  }
  while (begin_ == end_) {
    // A head, or a request, that keeps coming, however fast, still ends at
    // its deadline.
    if (std::chrono::steady_clock::now() >= (in_head_ ? head_deadline_ : request_deadline_)) {
      Failed(Wait::kTimedOut);
      out_of_time_ = true;
      return -1;
    }
    // The wait comes first, and also sees the server stopping while bytes
    // keep coming.
    const std::chrono::milliseconds limit = ReadLimit();
    const Wait wait = WaitFor(POLLIN, limit);
    if (wait != Wait::kReady) {
      Failed(wait);
      // The wait ended at the deadline rather than for a silence.
      out_of_time_ = timed_out_ && limit < limits_.silence;
      return -1;
    }
    const ssize_t got = recv(socket_, buffer_, sizeof buffer_, MSG_DONTWAIT);
    if (got == 0) return 0;
    if (got > 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return -1;
    }
  }
  const std::size_t count = std::min(size, end_ - begin_);
  std::memcpy(ptr, buffer_ + begin_, count);
  begin_ += count;
  if (!in_head_) {
    body_read_ += count;
    // Chunks framed otherwise than exactly may be read otherwise by a peer:
    // the request is refused before the parser acts on a byte of them.
    if (framing_ == Framing::kChunked) {
      if (const char* fault = ChunkFault(ptr, count)) {
        Refuse(400, fault);
        return -1;
      }
    }
    return static_cast<ssize_t>(count);
  }
  // The head is kept, to be checked once it is whole, within its limits.
  for (std::size_t i = 0; i < count; ++i) {
    head_ += ptr[i];
    if (ptr[i] != '\n') continue;
    const std::size_t line = head_.size() - line_start_;
    line_start_ = head_.size();
    const bool blank = line == 1 || (line == 2 && head_[head_.size() - 2] == '\r');
    if (!blank && ++head_lines_ > limits_.header_lines + 1) {
      Refuse(431, "more header lines than the server takes\n");
      return -1;
    }
  }
  if (head_.size() > limits_.head_bytes) {
    Refuse(431, "the request line and headers are longer than the server takes\n");
    return -1;
  }
  return static_cast<ssize_t>(count);
}

ssize_t Connection::write(const char* ptr, size_t size) {
  // After the refusal, nothing more goes out.
  if (refused_ != 0) return -1;
  // What can go out at once still goes when the server stops, such as the
  // answer that says so; only waiting for the client ends.
  for (;;) {
    const ssize_t sent = send(socket_, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return sent;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      answer_cut_ = true;
      return -1;
    }
    const Wait wait = WaitToWrite();
    if (wait != Wait::kReady) {
      answer_cut_ = true;
      return Failed(wait);
    }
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

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = peer_;
  port = peer_port_;
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = local_;
  port = local_port_;
}

Server::Server(const Limits& limits) : limits_(limits) {
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  new_task_queue = [this] { return new Workers(limits_.connections); };
  // The Keep-Alive header of every answer states these.
  set_keep_alive_max_count(limits_.requests_per_connection);
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.idle).count());
}

Server::~Server() {
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

int Server::Bind(const std::string& host, int port, const httplib::SocketOptions& options) {
  // The listener is the last socket the options are set on before binding:
  // one that fails to bind is closed and the next address tried.
  int listener = -1;
  set_socket_options([&listener, &options](int socket) {
    options(socket);
    listener = socket;
  });
  const int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  set_socket_options(options);
  // cpp-httplib listens with a queue of 5: a burst of clients beyond it
  // waited for their connections to be retried, a second or more.
  if (bound >= 0 && listener >= 0) ::listen(listener, SOMAXCONN);
  return bound;
}

bool Server::Run() {
  const bool listened = listen_after_bind();
  run_ended_ = true;
  return listened;
}

void Server::Shutdown() {
  // The pipe stays readable from now on, for every connection's wait.
  const char byte = 0;
  while (::write(stop_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  // stop() does nothing before the listener runs, and must be called only
  // once it does: wait for it, unless it has already ended.
  while (!run_ended_) {
    if (is_running()) {
      stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Server::process_and_close_socket(int socket) {
  if (turning_away) {
    TurnAway(socket);
    shutdown(socket, SHUT_WR);
    close(socket);
    return false;
  }
  // Answers go out as written: with Nagle's delay, a keep-alive client
  // waited for its delayed acknowledgement on every request.
  const int yes = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  bool answered = true;
  {
    Connection connection(socket, limits_, stop_pipe_[0]);
    current_connection = &connection;
    const std::function<void(httplib::Request&)> head_read = [&connection](httplib::Request&) {
      connection.EndOfHead();
    };
    for (std::size_t count = 1; answered && connection.WaitForRequest(); ++count) {
      const bool last = count >= limits_.requests_per_connection;
      bool closed = false;
      answered = process_request(connection, last, closed, head_read);
      if (closed || last || connection.closing()) break;
    }
    current_connection = nullptr;
  }
  shutdown(socket, SHUT_RDWR);
  close(socket);
  return answered;
}

}  // namespace zeltourl_server
