// The server's connections: each is served by a thread of its own, up to a
// limit, reads its requests with the HTTP/1.1 parser of Boost.Beast, and
// holds every wait within the limits below.
#ifndef ZELTOURL_SERVER_CONNECTION_H
#define ZELTOURL_SERVER_CONNECTION_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "http.h"

namespace zeltourl_server {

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
  // The request target.
  std::size_t target_bytes = 8 * 1024;
  std::size_t requests_per_connection = 1000;
  // Connections served at once; a further one is answered 503 at once.
  std::size_t connections = 512;
};

// A request's line in the log: "-" stands for what is not known.
struct LogEntry {
  std::string client;
  std::string method;
  std::string target;
  int status = 0;
  // The body bytes that came, or empty for a request without a body.
  std::string length;
  // Not all of the answer went out.
  bool cut = false;
};

using Handler = std::function<Answer(const Request&, Body&)>;
using Logger = std::function<void(const LogEntry&)>;

// Listens on one address and serves every connection.
class Server {
 public:
  Server(const Limits& limits, Handler handler, Logger logger);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds HOST:PORT, any free port for 0, with `options` set on the
  // listening socket first; the port, or -1.
  int Bind(const std::string& host, int port, const std::function<void(int)>& options);
  // Serves until Shutdown, then waits for every connection to end.
  void Run();
  // Stops listening and cuts every connection short, from any thread.
  void Shutdown();

 private:
  class Workers;
  void ServeOne(int socket);
  void TurnAway(int socket);

  Limits limits_;
  Handler handler_;
  Logger logger_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
};

}  // namespace zeltourl_server

#endif
