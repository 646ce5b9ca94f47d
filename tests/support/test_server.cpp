/*
 * A small HTTP server on a loopback port that records what clients send and answers as the test
 * has scripted. One thread accepts connections and gives each a detached thread, which reads one
 * request, records it, sends at most one final reply and closes. The head hook and head answer run
 * once the head is in, before the rest of the body is awaited; the handler runs after the body,
 * unless the head answer already gave a reply. mutex_ guards these callbacks and the recorded
 * requests. stopping_ cuts the waits short, and active_ tells the destructor when the connection
 * threads are done.
 */
#include "support/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace testing_support {
namespace {

// This bounds one wait for more data, not the whole request: it starts anew after each piece
// received.
constexpr auto kReadBound = std::chrono::seconds(20);

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Binds to port 0, so the kernel picks a free port, and reports that port through the reference.
// The socket does not listen yet; that is left to the caller.
int BoundListener(int& port, bool ipv6 = false) {
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error("socket");
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (ipv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof v4;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error(ipv6 ? "bind [::1]:0" : "bind 127.0.0.1:0");
  }
  port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                    : reinterpret_cast<sockaddr_in&>(address).sin_port);
  return fd;
}

// Waits for the socket to become readable, up to the read bound, giving up
// early when the server stops. False when nothing came.
bool WaitReadable(int fd, const std::atomic<bool>& stopping) {
  const auto deadline = std::chrono::steady_clock::now() + kReadBound;
  while (!stopping.load() && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets a stop be noticed long before the bound is reached.
    const int ready = poll(&entry, 1, 100);
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      return false;
    }
  }
  return false;
}

// Appends what the peer sends until `done` is satisfied or the peer stops.
template <class Done>
bool ReadUntil(int fd, std::string& data, const std::atomic<bool>& stopping, Done done) {
  char buffer[65536];
  // The condition is tested before the first read, since the body may have arrived together with
  // the head.
  while (!done()) {
    if (!WaitReadable(fd, stopping)) {
      return false;
    }
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      return false;
    }
    data.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; without it SIGPIPE could end the whole test program.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Expects the head up to and including the last header line's CR LF, without the blank line. "POST
// /a HTTP/1.1" gives the method "POST" and the target "/a". Header names are stored in lower case,
// and a repeated header keeps its last value.
void ParseHead(const std::string& head, Request& request) {
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const std::size_t first_space = request_line.find(' ');
  const std::size_t second_space = request_line.find(' ', first_space + 1);
  request.method = request_line.substr(0, first_space);
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  while (line_end != std::string::npos && line_end + 2 < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::size_t value_start = colon + 1;
    while (value_start < line.size() && line[value_start] == ' ') {
      ++value_start;
    }
    request.headers[Lower(line.substr(0, colon))] = line.substr(value_start);
  }
}

// Decodes a complete chunked body; false while it is incomplete.
bool DecodeChunked(const std::string& data, std::size_t start, std::string& body) {
  // Each call decodes again from the start, as ReadUntil asks anew after every piece, so an
  // earlier partial result must go.
  body.clear();
  std::size_t at = start;
  while (true) {
    const std::size_t size_end = data.find("\r\n", at);
    if (size_end == std::string::npos) {
      return false;
    }
    // The size is hexadecimal, and strtoul stops at a ";", which skips a chunk extension. In
    // "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1, five bytes are taken from 3, and
    // the next chunk starts at 10.
    const std::size_t size = std::strtoul(data.substr(at, size_end - at).c_str(), nullptr, 16);
    if (size == 0) {
      // The search starts at the size line's own CR LF, so it finds the end both with and without
      // trailer lines.
      return data.find("\r\n\r\n", size_end) != std::string::npos;
    }
    if (data.size() < size_end + 2 + size + 2) {
      return false;
    }
    body.append(data, size_end + 2, size);
    at = size_end + 2 + size + 2;
  }
}

}  // namespace

// Gives the raw request with the parts that change from run to run replaced, so that it can be
// compared with a fixed text: the multipart boundary everywhere, the port in the head only.
std::string RequestText(const Request& request, int port) {
  std::string text = request.raw;
  const auto replace_all = [&text](const std::string& from, const std::string& to) {
    // An empty text is found at every position, so the loop below would not end.
    if (from.empty()) {
      return;
    }
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  const std::string type = request.Header("content-type");
  const std::string prefix = "multipart/form-data; boundary=";
  if (type.rfind(prefix, 0) == 0) {
    replace_all(type.substr(prefix.size()), "BOUNDARY");
  }
  const std::size_t head_end = text.find("\r\n\r\n");
  std::string head = text.substr(0, head_end);
  const std::string body = head_end == std::string::npos ? "" : text.substr(head_end);
  text = head;
  replace_all(":" + std::to_string(port), ":%PORT");
  return text + body;
}

std::string Request::Header(const std::string& lower_name) const {
  const auto found = headers.find(lower_name);
  return found == headers.end() ? std::string() : found->second;
}

// The header lines are given without their CR LF. Content-Length and Connection are added here, so
// a caller who passes them too sends them twice.
Reply HttpReply(int status, const std::string& body, const std::vector<std::string>& header_lines) {
  std::string bytes = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
  for (const std::string& line : header_lines) {
    bytes += line + "\r\n";
  }
  bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  bytes += "Connection: close\r\n\r\n";
  bytes += body;
  return Reply{bytes};
}

TestServer::TestServer(Address address)
    : handler_([](const Request&) { return HttpReply(200, ""); }) {
  listener_ = BoundListener(port_, address == Address::kIPv6Loopback);
  if (listen(listener_, 64) != 0) {
    // The destructor does not run when a constructor throws, so the socket is closed here.
    close(listener_);
    throw std::runtime_error("listen");
  }
  // Started last, since the loop uses the listener at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
  stopping_ = true;
  // Joined before active_ is read: once the acceptor has ended, no new connection can raise the
  // count.
  acceptor_.join();
  // Connections are served on detached threads; each one's reads and holds
  // end soon after stopping_ is set.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (active_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  close(listener_);
}

std::string TestServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void TestServer::SetReply(Reply reply) {
  SetHandler([reply](const Request&) { return reply; });
}

void TestServer::SetHeadHook(std::function<void(const Request&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  head_hook_ = std::move(hook);
}

void TestServer::SetHeadAnswer(std::function<std::optional<Reply>(const Request&)> answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  head_answer_ = std::move(answer);
}

void TestServer::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

// Returns a copy, since connection threads may add to the list at any time.
std::vector<Request> TestServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void TestServer::AcceptLoop() {
  while (!stopping_.load()) {
    pollfd entry{listener_, POLLIN, 0};
    if (poll(&entry, 1, 50) <= 0) {
      continue;
    }
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    ++connections_;
    // Counted before the thread starts; otherwise the destructor could see zero while a connection
    // is about to be served.
    ++active_;
    std::thread([this, client] {
      Serve(client);
      --active_;  // the last touch of this server
    }).detach();
  }
}

void TestServer::Serve(int client) {
  Request request;
  std::optional<Reply> early;
  // An alias, so request.raw holds everything received, even from a request cut short.
  std::string& data = request.raw;
  std::size_t head_end = std::string::npos;
  const bool have_head = ReadUntil(client, data, stopping_, [&] {
    head_end = data.find("\r\n\r\n");
    return head_end != std::string::npos;
  });
  if (have_head) {
    // The 2 keeps the last header line's CR LF and leaves out the blank line, as ParseHead
    // expects.
    ParseHead(data.substr(0, head_end + 2), request);
    std::function<void(const Request&)> hook;
    std::function<std::optional<Reply>(const Request&)> answer;
    {
      // The callbacks are copied under the lock and called outside it, so a slow one does not hold
      // up other connections and may itself use the server's methods.
      std::lock_guard<std::mutex> lock(mutex_);
      hook = head_hook_;
      answer = head_answer_;
    }
    if (hook) {
      hook(request);
    }
    if (answer) {
      early = answer(request);
    }
    const std::size_t body_start = head_end + 4;
    // Answered at its head, a request's body is not waited for: the client
    // learns from the answer whether to send it.
    if (!early) {
      if (Lower(request.Header("expect")) == "100-continue") {
        // A client that sent this Expect header may hold its body back until the interim answer
        // comes.
        SendAll(client, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      if (Lower(request.Header("transfer-encoding")) == "chunked") {
        ReadUntil(client, data, stopping_,
                  [&] { return DecodeChunked(data, body_start, request.body); });
      } else {
        // Without a Content-Length header this is 0, and the body is empty.
        const std::size_t length =
            std::strtoul(request.Header("content-length").c_str(), nullptr, 10);
        // The result is not checked: a body cut short still reaches the handler, with the bytes
        // that came.
        ReadUntil(client, data, stopping_, [&] { return data.size() >= body_start + length; });
        request.body = data.substr(std::min(body_start, data.size()), length);
      }
    }
  }
  Reply reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the reply is sent, so a test that has its reply finds the request in
    // requests(). A connection that sent nothing leaves no record.
    if (!data.empty() && recording_.load()) {
      requests_.push_back(request);
    }
    if (early) {
      reply = *early;
    } else if (have_head) {
      // Runs under mutex_, so handlers run one at a time and must not call requests() or the
      // setters of this server, which take the same lock.
      reply = handler_(request);
    } else {
      reply.send_nothing = true;
    }
  }
  if (!reply.send_nothing) {
    SendAll(client, reply.bytes);
  }
  const auto until = std::chrono::steady_clock::now() + reply.hold;
  // Keeps the connection open after the reply for the time the script asks, or until the server
  // stops.
  while (!stopping_.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (reply.reset) {
    // Lingering for zero seconds makes close send a reset, where the other branch ends the stream
    // in the normal way.
    const linger abort_on_close{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  } else {
    shutdown(client, SHUT_WR);
  }
  close(client);
}

// The port is free again on return, so another process may take it before the caller does.
int UnusedPort() {
  int port = 0;
  const int fd = BoundListener(port);
  close(fd);
  return port;
}

}  // namespace testing_support
