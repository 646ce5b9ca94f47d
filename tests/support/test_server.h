// A loopback HTTP peer for the tests: it records every request byte for byte
// and answers with scripted raw bytes, so a case states exactly what goes
// over the wire in both directions. Pointed at as a proxy, it records the
// absolute request line and the Proxy-Authorization header the same way.
#ifndef ZELTOURL_TESTS_TEST_SERVER_H
#define ZELTOURL_TESTS_TEST_SERVER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct Request {
  std::string raw;  // everything received, headers and body
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lower_name) const;
};

struct Reply {
  std::string bytes;          // sent as they stand
  bool send_nothing = false;  // close the connection without a byte
  // Hold the connection open this long after sending (or instead of it).
  std::chrono::milliseconds hold{0};
  // End the connection with a reset instead of an orderly close.
  bool reset = false;
};

// A complete reply: status line, the given header lines, Content-Length and
// the body. Header lines are written exactly as given.
Reply HttpReply(int status, const std::string& body,
                const std::vector<std::string>& header_lines = {});

class TestServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  enum class Address { kLoopback, kIPv6Loopback };
  // Listens on 127.0.0.1 (or ::1), on a port of the system's choice.
  explicit TestServer(Address address = Address::kLoopback);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path = "/") const;

  // Every request gets this reply, or what the handler makes of it.
  void SetReply(Reply reply);
  void SetHandler(Handler handler);
  // Called once a request's head has arrived, before its body is read.
  void SetHeadHook(std::function<void(const Request&)> hook);
  // Asked once a request's head has arrived: a reply it gives is sent at
  // once, in place of the 100 Continue that an Expect header otherwise
  // gets, and the body is not waited for.
  void SetHeadAnswer(std::function<std::optional<Reply>(const Request&)> answer);

  // Off: requests are answered but not kept, for long runs.
  void SetRecording(bool on) { recording_ = on; }
  std::vector<Request> requests() const;
  int connections() const { return connections_.load(); }

 private:
  void AcceptLoop();
  void Serve(int client);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> active_{0};
  std::atomic<bool> recording_{true};
  mutable std::mutex mutex_;
  Handler handler_;
  std::function<void(const Request&)> head_hook_;
  std::function<std::optional<Reply>(const Request&)> head_answer_;
  std::vector<Request> requests_;
  std::thread acceptor_;
};

// The whole request as received, request line, headers in order and body,
// with what varies from run to run put in fixed words: the server's port as
// %PORT and a multipart boundary as BOUNDARY.
std::string RequestText(const Request& request, int port);

// A loopback port that nothing listens on, for refused connections.
int UnusedPort();

}  // namespace testing_support

#endif
