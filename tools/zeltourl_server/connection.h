// The server's connections: cpp-httplib parses and answers each request,
// while each connection, its thread, its time limits and how long it is
// kept alive are the server's own.
#ifndef ZELTOURL_SERVER_CONNECTION_H
#define ZELTOURL_SERVER_CONNECTION_H

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zeltourl_server {

// How a request's head says its body ends.
enum class Framing { kNone, kLength, kChunked };

struct Limits {
  // Waiting for the first byte of a connection's next request.
  std::chrono::milliseconds idle{60000};
  // A request's line and headers, from its first byte to its blank line.
  std::chrono::milliseconds head{30000};
  // Within a request or its answer, with no byte moving.
  std::chrono::milliseconds silence{5000};
  // From a request's first byte to the end of its body, however steadily
  // its bytes come.
  std::chrono::milliseconds request{300000};
  // The header lines of one request, and its line and headers together.
  std::size_t header_lines = 100;
  std::size_t head_bytes = 64 * 1024;
  // Body bytes read and not yet passed on, which the request's parser holds,
  // where a handler limits them.
  std::size_t held_body = 1024 * 1024;
  std::size_t requests_per_connection = 1000;
  // Connections served at once; a further one is answered 503 at once.
  std::size_t connections = 512;
};

// One client connection, as the stream cpp-httplib reads requests from and
// writes answers to. Every wait is bounded by the limits and ends at once
// when the server stops.
class Connection final : public httplib::Stream {
 public:
  Connection(int socket, const Limits& limits, int stop_fd);

  // The connection the calling thread serves, or null.
  static Connection* Current();

  // True once the next request's first byte has come; false when the
  // client closed, stayed idle too long, or the server stops.
  bool WaitForRequest();
  // The request's head has come; from now on silence and the request's
  // own time are limited. A head that does not frame its request beyond
  // doubt is refused here, with 400.
  void EndOfHead();
  // Answers the current request with `status` and `why` at once, ahead of
  // anything the HTTP library would send, and ends the connection after it:
  // nothing further is read or written for it.
  void Refuse(int status, const char* why);
  // The status of that answer, or 0.
  int refused() const { return refused_; }
  // From now on, the body bytes read and not yet passed on may be at most
  // Limits::held_body; a read beyond fails, and held_too_much() says why.
  void LimitHeldBody() { limit_held_ = true; }
  // Every body byte read so far has been passed on.
  void PassedOn() { passed_on_ = body_read_; }
  bool held_too_much() const { return held_too_much_; }
  // No further request is read on this connection after the current one,
  // whose end in the stream is not known.
  void CloseAfterThisRequest() { closing_ = true; }
  bool closing() const { return closing_; }
  // Why the last read or write failed, if it did.
  bool timed_out() const { return timed_out_; }
  // Whether it timed out as the request, or its head, ran out of its time,
  // rather than for the silence of its client.
  bool out_of_time() const { return out_of_time_; }
  bool stopped() const { return stopped_; }
  // Whether a write of the current request's answer failed, so that not
  // all of it went out.
  bool answer_cut() const { return answer_cut_; }
  const std::string& peer() const { return peer_; }
  // The bytes of the current request read after its head.
  std::size_t body_read() const { return body_read_; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  int socket() const override { return socket_; }

 private:
  enum class Wait { kReady, kTimedOut, kStopped };
  // Where in a chunked body its next byte is.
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
  // Why the next `size` bytes of a chunked body are not its chunks exactly,
  // each size in hexadecimal digits with an optional extension and each
  // line ending in CRLF, or null.
  const char* ChunkFault(const char* data, std::size_t size);
  Wait WaitFor(short events, std::chrono::milliseconds limit) const;
  // Until the socket takes more of an answer, as long as bytes of it keep
  // leaving, and for the silence limit once none do.
  Wait WaitToWrite() const;
  std::chrono::milliseconds ReadLimit() const;
  ssize_t Failed(Wait why);

  int socket_;
  const Limits& limits_;
  int stop_fd_;
  std::string peer_;
  int peer_port_ = 0;
  std::string local_;
  int local_port_ = 0;
  bool in_head_ = false;
  Framing framing_ = Framing::kLength;
  Chunk chunk_ = Chunk::kSizeFirst;
  std::uint64_t chunk_left_ = 0;
  std::size_t body_read_ = 0;
  std::chrono::steady_clock::time_point head_deadline_;
  std::chrono::steady_clock::time_point request_deadline_;
  // The current request's head as it came, while it comes.
  std::string head_;
  std::size_t line_start_ = 0;
  std::size_t head_lines_ = 0;
  int refused_ = 0;
  bool limit_held_ = false;
  std::size_t passed_on_ = 0;
  bool held_too_much_ = false;
  bool closing_ = false;
  bool timed_out_ = false;
  bool out_of_time_ = false;
  bool stopped_ = false;
  bool answer_cut_ = false;
  // Bytes received and not yet read: cpp-httplib reads a head byte by byte.
  char buffer_[1 << 16];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// cpp-httplib's server with the connections above, a thread for each, up to
// the limit.
class Server final : public httplib::Server {
 public:
  explicit Server(const Limits& limits);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds HOST:PORT, any free port for 0, with `options` set on the
  // listening socket first; the port, or -1.
  int Bind(const std::string& host, int port, const httplib::SocketOptions& options);
  // Listens until Shutdown.
  bool Run();
  // Stops listening and cuts every connection short, from any thread.
  void Shutdown();

 private:
  bool process_and_close_socket(int socket) override;

  Limits limits_;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> run_ended_{false};
};

}  // namespace zeltourl_server

#endif
