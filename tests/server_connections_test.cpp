// The reference server as a host developer's peer: what it does with an
// upload that does not come whole, with many idle or slow clients, with a
// kept-alive connection and when it is stopped, seen from raw sockets and
// from the server process itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZELTOurl.h"
#include "support/files.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// zeltourl-server run with `args` as a child of the test, so that the test
// may signal it and look at its open files.
class ServerProcess {
 public:
  // With `unprivileged_reads`, the server runs without the capabilities
  // that let root read any file, as root may make it.
  explicit ServerProcess(const std::vector<std::string>& args, bool unprivileged_reads = false) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      const int err = open(log_.File("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      if (unprivileged_reads && (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
                                 prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)) {
        _exit(126);
      }
      std::vector<char*> argv{const_cast<char*>(ZELTOURL_SERVER)};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(ZELTOURL_SERVER, argv.data());
      _exit(127);
    }
    close(out[1]);
    // The first line names the port; wait for it, but not for ever.
    for (int polls = 0; line_.find('\n') == std::string::npos && polls < 150; ++polls) {
      pollfd entry{out[0], POLLIN, 0};
      if (poll(&entry, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t got = read(out[0], buffer, sizeof buffer);
      if (got <= 0) break;
      line_.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    std::smatch match;
    if (std::regex_search(line_, match, std::regex(R"(:(\d+)/ )"))) port_ = std::stoi(match[1]);
  }
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& first_line() const { return line_; }
  std::string log() const { return ReadFile(log_.File("log")); }

  // Stops it with SIGTERM; its exit status, or -1 when it had to be killed.
  int Stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int polls = 0; waitpid(pid_, &status, WNOHANG) == 0; ++polls) {
      if (polls == 500) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status_ = -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  TempDir log_;
  pid_t pid_ = -1;
  int port_ = 0;
  int status_ = -1;
  std::string line_;
};

// A client connection to 127.0.0.1:port; a read waits 10 s at most.
class Client {
 public:
  explicit Client(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool Send(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // One answer, its head and its Content-Length body; what came of it when
  // the connection ends first.
  std::string ReadAnswer() {
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    while (head_end == std::string::npos || buffered_.size() < head_end + length) {
      char buffer[4096];
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      buffered_.append(buffer, static_cast<std::size_t>(got));
      if (head_end == std::string::npos &&
          (head_end = buffered_.find("\r\n\r\n")) != std::string::npos) {
        head_end += 4;
        std::smatch match;
        const std::string head = buffered_.substr(0, head_end);
        if (std::regex_search(head, match, std::regex("\r\nContent-Length: (\\d+)\r\n"))) {
          length = std::stoul(match[1]);
        }
      }
    }
    const std::size_t end = std::min(
        buffered_.size(), head_end == std::string::npos ? buffered_.size() : head_end + length);
    std::string answer = buffered_.substr(0, end);
    buffered_.erase(0, end);
    return answer;
  }
  // True when the server has closed or reset the connection.
  bool ClosedByServer() {
    char byte;
    const ssize_t got = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  void EndSending() { shutdown(fd_, SHUT_WR); }
  // Closes with a reset instead of an orderly end.
  void Reset() {
    linger abort{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string buffered_;
};

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The names in ROOT/inbox; none when there is no inbox.
std::vector<std::string> Inbox(const std::string& root) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/inbox", error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Waits, 10 s at most, until `done` holds.
template <typename Condition>
bool WaitUntil(Condition done) {
  for (int polls = 0; polls < 500; ++polls) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Whether process `pid` has a file of `folder` open, named or not.
bool HoldsAFileIn(pid_t pid, const std::string& folder) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  const std::string prefix = std::filesystem::canonical(folder).string() + "/";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    char target[PATH_MAX];
    const ssize_t length = readlink(entry.path().c_str(), target, sizeof target);
    if (length > 0 && std::string(target, static_cast<std::size_t>(length)).rfind(prefix, 0) == 0) {
      return true;
    }
  }
  return false;
}

std::string MultipartRequest(const std::string& path, const std::string& body, std::size_t length) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=BOUNDARY\r\n"
         "Content-Length: " +
         std::to_string(length) + "\r\n\r\n" + body;
}

const std::string kFileHead =
    "--BOUNDARY\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n1\r\n"
    "--BOUNDARY\r\nContent-Disposition: form-data; name=\"document\"; filename=\"scan.pdf\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n";
const std::string kClosing = "\r\n--BOUNDARY--\r\n";

enum class Ending { kClosed, kReset, kStalled, kNoClosingBoundary, kServerStopped };

TEST(ServerUploadTest, KeepsNothingOfAnUploadThatDoesNotComeWhole) {
  const std::string content(256 * 1024, 'x');
  const std::string whole = kFileHead + content + kClosing;
  struct Case {
    const char* name;
    Ending ending;
    const char* status;  // the status line of the answer; empty: none can be read
  };
  const std::vector<Case> cases = {
      {"closed half-way", Ending::kClosed, "HTTP/1.1 400 Bad Request"},
      {"reset half-way", Ending::kReset, ""},
      {"stalled half-way", Ending::kStalled, "HTTP/1.1 408 Request Timeout"},
      {"without its closing boundary", Ending::kNoClosingBoundary, "HTTP/1.1 400 Bad Request"},
      {"server stopped half-way", Ending::kServerStopped, "HTTP/1.1 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    ServerProcess server({"--port", "0", "--root", root.path()});
    ASSERT_NE(server.port(), 0) << server.log();
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    const std::size_t length =
        c.ending == Ending::kNoClosingBoundary ? whole.size() - kClosing.size() : whole.size();
    const std::string request = MultipartRequest("/upload", whole, length);
    const std::size_t half = request.size() - content.size() / 2 - kClosing.size();
    ASSERT_TRUE(client.Send(request.substr(0, half)));
    // The server has begun to store the file.
    ASSERT_TRUE(WaitUntil([&] { return HoldsAFileIn(server.pid(), root.path()); }));
    std::string answer;
    switch (c.ending) {
      case Ending::kClosed:
        client.EndSending();
        answer = client.ReadAnswer();
        break;
      case Ending::kReset:
        client.Reset();
        // Logged once the server has done with it.
        ASSERT_TRUE(WaitUntil([&] {
          return server.log().find(" POST /upload ") != std::string::npos;
        })) << server.log();
        break;
      case Ending::kStalled:
        answer = client.ReadAnswer();
        break;
      case Ending::kNoClosingBoundary:
        ASSERT_TRUE(
            client.Send(request.substr(half, request.size() - whole.size() + length - half)));
        answer = client.ReadAnswer();
        break;
      case Ending::kServerStopped:
        kill(server.pid(), SIGTERM);
        answer = client.ReadAnswer();
        EXPECT_EQ(server.Stop(), 0);
        break;
    }
    EXPECT_EQ(StatusLine(answer), c.status) << answer;
    EXPECT_EQ(Inbox(root.path()), std::vector<std::string>{});
    if (c.ending == Ending::kServerStopped) continue;

    // A whole upload after it is stored as ever.
    Client next(server.port());
    ASSERT_TRUE(next.Send(MultipartRequest("/upload", whole, whole.size())));
    answer = next.ReadAnswer();
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << answer;
    const std::vector<std::string> stored = Inbox(root.path());
    EXPECT_EQ(stored.size(), 1U);
    if (stored.empty()) continue;
    EXPECT_NE(answer.find(" file scan.pdf stored inbox/" + stored[0] + "\n"), std::string::npos)
        << answer;
    EXPECT_EQ(ReadFile(root.File("inbox/" + stored[0])), content);
  }
}

TEST(ServerConnectionTest, ServesOthersWhileManyClientsIdleOrTrickle) {
  TempDir root;
  TempDir work;
  const std::string bytes(100000, 'd');
  WriteFile(root.File("report.pdf"), bytes);
  ServerProcess server({"--port", "0", "--root", root.path()});
  ASSERT_NE(server.port(), 0) << server.log();

  // Clients that connect and send nothing, and clients that send a header
  // line a second and never end their request.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  std::atomic<bool> done{false};
  std::atomic<int> trickling{0};
  std::vector<std::thread> tricklers;
  for (int i = 0; i < 32; ++i) {
    tricklers.emplace_back([&server, &done, &trickling] {
      Client client(server.port());
      client.Send("POST /download HTTP/1.1\r\n");
      ++trickling;
      for (int line = 0; line < 60 && !done; ++line) {
        client.Send("X-Line: " + std::to_string(line) + "\r\n");
        for (int wait = 0; wait < 10 && !done; ++wait) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    });
  }

  EXPECT_TRUE(WaitUntil([&trickling] { return trickling == 32; }));

  const std::string out = work.File("out.txt");
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/download";
  EXPECT_EQ(QelUrlDownloadKT("", 0, "", "", url.c_str(), "file=report.pdf", out.c_str()), 0);
  EXPECT_EQ(ReadFile(work.File("report.pdf")), bytes);
  // Served while every idle client still holds its connection: not after
  // the server gave up on them.
  for (const auto& client : idle) EXPECT_FALSE(client->ClosedByServer());
  done = true;
  for (std::thread& trickler : tricklers) trickler.join();
}

TEST(ServerConnectionTest, KeepsAConnectionForManyRequestsAndSendsAtOnce) {
  TempDir root;
  ServerProcess server({"--port", "0", "--root", root.path()});
  ASSERT_NE(server.port(), 0) << server.log();
  Client client(server.port());
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 50; ++i) {
    const std::string body = "n=" + std::to_string(i);
    ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
    const std::string answer = client.ReadAnswer();
    ASSERT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << i << answer;
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), body + "\n");
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << i << answer;
  }
  EXPECT_FALSE(client.ClosedByServer());

  // The server's end of the connection sends without Nagle's delay, which
  // held every answer of a kept-alive connection for the client's delayed
  // acknowledgement. Seen through a copy of the server's descriptor.
  sockaddr_in mine{};
  socklen_t length = sizeof mine;
  ASSERT_EQ(getsockname(client.fd(), reinterpret_cast<sockaddr*>(&mine), &length), 0);
  const int process = static_cast<int>(syscall(SYS_pidfd_open, server.pid(), 0));
  ASSERT_GE(process, 0) << std::strerror(errno);
  int checked = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(server.pid()) + "/fd", error)) {
    const int copy = static_cast<int>(
        syscall(SYS_pidfd_getfd, process, std::atoi(entry.path().filename().c_str()), 0));
    if (copy < 0 && (errno == EPERM || errno == ENOSYS)) {
      close(process);
      GTEST_SKIP() << "this system lets no process copy another's descriptor: "
                   << std::strerror(errno);
    }
    sockaddr_in peer{};
    length = sizeof peer;
    if (copy >= 0 && getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && peer.sin_port == mine.sin_port) {
      int nodelay = 0;
      length = sizeof nodelay;
      ASSERT_EQ(getsockopt(copy, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
      EXPECT_NE(nodelay, 0);
      ++checked;
    }
    if (copy >= 0) close(copy);
  }
  close(process);
  EXPECT_EQ(checked, 1);
}

TEST(ServerConnectionTest, NamesAnIpv6AddressInBracketsInItsUrl) {
  const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  const bool ipv6 =
      probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
  if (probe >= 0) close(probe);
  if (!ipv6) GTEST_SKIP() << "no IPv6 loopback here";

  // The address as the URL shows it, in brackets, is taken too.
  for (const char* host : {"::1", "[::1]"}) {
    TempDir root;
    TempDir work;
    ServerProcess server({"--host", host, "--port", "0", "--root", root.path()});
    ASSERT_NE(server.port(), 0) << host << ": " << server.first_line() << server.log();
    const std::string url = "http://[::1]:" + std::to_string(server.port()) + "/";
    EXPECT_EQ(server.first_line(),
              "zeltourl-server: listening on " + url + " serving " + root.path() + "\n");
    // The URL as printed is one a client takes.
    ASSERT_EQ(
        QelUrlPostData("", 0, "", "", (url + "echo").c_str(), "a=1", work.File("out").c_str()), 0);
    EXPECT_EQ(ReadFile(work.File("out")), "a=1\n");
  }
}

// A file the server may not read is refused before any header goes out,
// rather than announced with its length and never sent.
TEST(ServerDownloadTest, RefusesAFileItCannotRead) {
  TempDir root;
  WriteFile(root.File("unreadable"), "NOPE");
  WriteFile(root.File("readable"), "YES");
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(root.File("unreadable").c_str(), 0), 0);
  ASSERT_EQ(chmod(root.File("readable").c_str(), 0644), 0);
  // Root reads any file: the server then runs without the capabilities
  // for it. (As another user it could not run a program in a private
  // folder of root's, where a clone of the tree may well be.)
  const bool as_root = geteuid() == 0;
  if (!as_root && access(root.File("unreadable").c_str(), R_OK) == 0) {
    GTEST_SKIP() << "this user may read a file of mode 000";
  }
  ServerProcess server({"--port", "0", "--root", root.path()}, as_root);
  ASSERT_NE(server.port(), 0) << server.log();
  struct Case {
    const char* name;
    const char* status;
    const char* body;
  };
  const Case cases[] = {
      {"unreadable", "HTTP/1.1 403 ", "the file cannot be read\n"},
      {"readable", "HTTP/1.1 200 ", "YES"},
  };
  for (const Case& c : cases) {
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    const std::string body = std::string("file=") + c.name;
    ASSERT_TRUE(
        client.Send("POST /download HTTP/1.1\r\nHost: x\r\nContent-Type: "
                    "application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body));
    const std::string answer = client.ReadAnswer();
    EXPECT_EQ(answer.rfind(c.status, 0), 0U) << c.name << ": " << answer;
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.body) << c.name;
  }
}

// Each file part holds a descriptor until its request ends, and each part
// some memory: a request with more of them than the server takes is refused
// whole, so that one client cannot use up what every other one needs.
TEST(ServerUploadTest, RefusesARequestWithMorePartsThanItTakes) {
  const auto parts = [](std::size_t files, std::size_t fields) {
    std::string body;
    for (std::size_t i = 0; i < files; ++i) {
      body +=
          "--BOUNDARY\r\nContent-Disposition: form-data; name=\"p\"; "
          "filename=\"f.bin\"\r\n\r\nx\r\n";
    }
    for (std::size_t i = 0; i < fields; ++i) {
      body += "--BOUNDARY\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n1\r\n";
    }
    return body + "--BOUNDARY--\r\n";
  };
  struct Case {
    std::size_t files;
    std::size_t fields;
    const char* status;
    std::size_t stored;
  };
  const Case cases[] = {
      {32, 968, "HTTP/1.1 200 ", 32},
      {33, 0, "HTTP/1.1 413 ", 0},
      {0, 1001, "HTTP/1.1 413 ", 0},
  };
  for (const Case& c : cases) {
    TempDir root;
    ServerProcess server({"--port", "0", "--root", root.path()});
    ASSERT_NE(server.port(), 0) << server.log();
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    const std::string body = parts(c.files, c.fields);
    ASSERT_TRUE(client.Send(MultipartRequest("/upload", body, body.size())));
    const std::string answer = client.ReadAnswer();
    EXPECT_EQ(answer.rfind(c.status, 0), 0U) << c.files << " " << c.fields << ": " << answer;
    EXPECT_EQ(Inbox(root.path()).size(), c.stored) << c.files << " " << c.fields;
    EXPECT_FALSE(HoldsAFileIn(server.pid(), root.path()));
  }
}

// A connection that finds all 512 taken is answered 503 at once instead of
// waiting without end, and is served again once one of them ends.
TEST(ServerConnectionTest, AnswersA503AtOnceWhenEveryConnectionIsTaken) {
  TempDir root;
  ServerProcess server({"--port", "0", "--root", root.path()});
  ASSERT_NE(server.port(), 0) << server.log();
  const std::string kept =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 3\r\n\r\na=1";
  // Each holder is answered before the next one comes, and its connection
  // kept: every worker started is busy when the next connection comes, the
  // 512th too.
  std::vector<std::unique_ptr<Client>> holders;
  for (int i = 0; i < 512; ++i) {
    holders.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(holders.back()->connected());
    ASSERT_TRUE(holders.back()->Send(kept));
    ASSERT_EQ(StatusLine(holders.back()->ReadAnswer()), "HTTP/1.1 200 OK")
        << "connection " << i + 1;
  }
  const std::string echo =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 3\r\nConnection: close\r\n\r\na=1";
  Client refused(server.port());
  ASSERT_TRUE(refused.connected());
  EXPECT_EQ(StatusLine(refused.ReadAnswer()), "HTTP/1.1 503 Service Unavailable");
  // Logged, with nothing of a request but its client.
  EXPECT_TRUE(WaitUntil(
      [&server] { return server.log().find(" 127.0.0.1 - - 503 -\n") != std::string::npos; }));
  holders.clear();
  EXPECT_TRUE(WaitUntil([&server, &echo] {
    Client client(server.port());
    return client.Send(echo) && StatusLine(client.ReadAnswer()) == "HTTP/1.1 200 OK";
  }));
}

// A log line holds the target with its control bytes escaped, so that no
// request writes a line of its own or a terminal's commands, and the length
// of the body that came, not the length its client claimed.
TEST(ServerLogTest, EscapesControlBytesAndLogsTheLengthThatCame) {
  TempDir root;
  ServerProcess server({"--port", "0", "--root", root.path()});
  ASSERT_NE(server.port(), 0) << server.log();
  {
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(
        client.Send("POST /e\x1b[2J\x01\\x HTTP/1.1\r\nHost: x\r\nContent-Type: "
                    "application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\n12345"));
    client.EndSending();
    // A form body, not a multipart one, and said so.
    const std::string answer = client.ReadAnswer();
    EXPECT_NE(answer.find("\r\n\r\nthe request is cut short; nothing was kept\n"),
              std::string::npos)
        << answer;
  }
  EXPECT_EQ(server.Stop(), 0);
  const std::string log = server.log();
  EXPECT_NE(log.find(" 127.0.0.1 POST /e\\x1b[2J\\x01\\x5cx 400 5\n"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

}  // namespace

namespace {

// One multipart request on a connection of its own, closed after it.
std::string Upload(int port, const std::string& body) {
  Client client(port);
  if (!client.connected()) return "";
  client.Send(
      "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Content-Type: multipart/form-data; boundary=BOUNDARY\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  return client.ReadAnswer();
}

std::string FilePart(const std::string& filename, const std::string& content) {
  return "--BOUNDARY\r\nContent-Disposition: form-data; name=\"document\"; filename=\"" + filename +
         "\"\r\n\r\n" + content + "\r\n--BOUNDARY--\r\n";
}

}  // namespace

// The numbers of stored uploads keep growing past 32 bits, and a restart
// goes on after the highest of them, however wide.
TEST(ServerUploadTest, NumbersUploadsOnPastFourBillion) {
  TempDir root;
  ASSERT_EQ(mkdir(root.File("inbox").c_str(), 0755), 0);
  WriteFile(root.File("inbox/4294967294-big.txt"), "earlier");
  {
    ServerProcess server({"--port", "0", "--root", root.path()});
    ASSERT_NE(server.port(), 0) << server.log();
    for (const char* stored : {"4294967295-wrap.txt", "4294967296-wrap.txt"}) {
      const std::string answer = Upload(server.port(), FilePart("wrap.txt", stored));
      EXPECT_NE(answer.find(std::string(" stored inbox/") + stored + "\n"), std::string::npos)
          << answer;
      EXPECT_EQ(ReadFile(root.File(std::string("inbox/") + stored)), stored);
    }
  }
  ServerProcess restarted({"--port", "0", "--root", root.path()});
  ASSERT_NE(restarted.port(), 0) << restarted.log();
  const std::string answer = Upload(restarted.port(), FilePart("wrap.txt", "after"));
  EXPECT_NE(answer.find(" stored inbox/4294967297-wrap.txt\n"), std::string::npos) << answer;
  EXPECT_EQ(Inbox(root.path()).size(), 4U);
}

// A part's name, and a file's, are each one word of the receipt: a space or
// a control byte in one is written \xNN, so that no name passes for more
// fields of its line.
TEST(ServerUploadTest, WritesEveryNameOfTheReceiptAsOneWord) {
  TempDir root;
  ServerProcess server({"--port", "0", "--root", root.path()});
  ASSERT_NE(server.port(), 0) << server.log();
  const std::string body =
      "--BOUNDARY\r\nContent-Disposition: form-data; name=\"a size 1 sha256 0 file x\"\r\n\r\n"
      "1\r\n--BOUNDARY\r\nContent-Disposition: form-data; name=\"doc\"; "
      "filename=\"my scan\t1.pdf\"\r\n\r\nhello\r\n--BOUNDARY--\r\n";
  const std::string answer = Upload(server.port(), body);
  ASSERT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << answer;
  const std::string receipt = answer.substr(answer.find("\r\n\r\n") + 4);
  EXPECT_EQ(
      receipt.rfind("part a\\x20size\\x201\\x20sha256\\x200\\x20file\\x20x size 1 sha256 ", 0), 0U)
      << receipt;
  const std::vector<std::string> stored = Inbox(root.path());
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_EQ(stored[0], "000001-my scan\t1.pdf");
  EXPECT_NE(receipt.find(" file my\\x20scan\\x091.pdf stored inbox/000001-my\\x20scan\\x091.pdf\n"),
            std::string::npos)
      << receipt;
}

// A request that is refused whatever its body is answered at once, without
// a "100 Continue" that would have its client send the body first.
TEST(ServerConnectionTest, SendsNoContinueForARequestItRefuses) {
  TempDir root;
  ServerProcess server({"--port", "0", "--root", root.path()});
  ASSERT_NE(server.port(), 0) << server.log();
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(std::string(method) +
                            " /download HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                            "Content-Length: 6\r\n\r\n"));
    const std::string answer = client.ReadAnswer();
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 405 Method Not Allowed") << method << ": " << answer;
    EXPECT_NE(answer.find("\r\nAllow: POST\r\n"), std::string::npos) << answer;
  }
  // A POST is still asked for its body.
  Client client(server.port());
  ASSERT_TRUE(
      client.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Type: "
                  "application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\n"));
  EXPECT_EQ(StatusLine(client.ReadAnswer()), "HTTP/1.1 100 Continue");
  ASSERT_TRUE(client.Send("a=1"));
  EXPECT_EQ(StatusLine(client.ReadAnswer()), "HTTP/1.1 200 OK");
}

// Each request is logged on one line that tells what happened to it: an
// answer that could not all go out is marked so, and an upload refused
// before its body was read leaves no second line for the rest of its body.
TEST(ServerLogTest, LogsOneTrueLinePerRequest) {
  TempDir root;
  TempDir elsewhere;
  WriteFile(root.File("big.bin"), std::string(std::size_t{48} << 20, 'b'));
  // Uploads cannot be stored: the inbox is a link, which the server never
  // stores through.
  ASSERT_EQ(symlink(elsewhere.path().c_str(), root.File("inbox").c_str()), 0);
  ServerProcess server({"--port", "0", "--root", root.path()});
  ASSERT_NE(server.port(), 0) << server.log();
  {
    // Kept alive: the body after the refusal must not be read as a request.
    Client client(server.port());
    const std::string body = FilePart("scan.pdf", std::string(100000, 'x'));
    ASSERT_TRUE(
        client.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                    "boundary=BOUNDARY\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body));
    EXPECT_EQ(StatusLine(client.ReadAnswer()), "HTTP/1.1 500 Internal Server Error");
  }
  {
    // A download that its client never reads, cut after the silence limit.
    Client client(server.port());
    ASSERT_TRUE(
        client.Send("POST /download HTTP/1.1\r\nHost: x\r\nContent-Type: "
                    "application/x-www-form-urlencoded\r\nContent-Length: 12\r\n\r\nfile=big.bin"));
    EXPECT_TRUE(
        WaitUntil([&server] { return server.log().find(" /download ") != std::string::npos; }));
  }
  EXPECT_EQ(server.Stop(), 0);
  const std::string log = server.log();
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(log.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 2U) << log;
  EXPECT_NE(lines[0].find(" 127.0.0.1 POST /upload 500 "), std::string::npos) << log;
  EXPECT_NE(lines[1].find(" 127.0.0.1 POST /download 200 12 cut"), std::string::npos) << log;
}

namespace {

// All that comes on a connection until the server closes it, 10 s at most.
std::string ReadToEnd(Client& client) {
  std::string all;
  for (std::string answer; !(answer = client.ReadAnswer()).empty();) all += answer;
  return all;
}

// How many times `pattern` matches in `text`.
std::size_t Count(const std::string& text, const std::string& pattern) {
  const std::regex expression(pattern);
  return static_cast<std::size_t>(std::distance(
      std::sregex_iterator(text.begin(), text.end(), expression), std::sregex_iterator()));
}

}  // namespace

// A request whose head does not tell beyond doubt where its body ends is
// refused with 400 at once, and its connection closed, so that no request
// hidden in its bytes is served; a head that frames its request plainly is
// served as ever.
TEST(ServerFramingTest, RefusesAHeadThatDoesNotFrameItsRequestBeyondDoubt) {
  TempDir root;
  ServerProcess server({"--port", "0", "--root", root.path()});
  ASSERT_NE(server.port(), 0) << server.log();
  const std::string form = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  const std::string hidden = "POST /hidden HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"both framing headers",
       form + "Content-Length: " + std::to_string(5 + hidden.size()) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden,
       "HTTP/1.1 400 Bad Request"},
      {"differing lengths", form + "Content-Length: 3\r\nContent-Length: 5\r\n\r\na=1" + hidden,
       "HTTP/1.1 400 Bad Request"},
      {"a blank before a colon",
       form + "Transfer-Encoding : chunked\r\n\r\n3\r\na=1\r\n0\r\n\r\n" + hidden,
       "HTTP/1.1 400 Bad Request"},
      {"another coding with a length",
       form + "Transfer-Encoding: xchunked\r\nContent-Length: 3\r\n\r\na=1" + hidden,
       "HTTP/1.1 400 Bad Request"},
      {"no Host", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1",
       "HTTP/1.1 400 Bad Request"},
      {"two Hosts", form + "Host: y\r\nContent-Length: 3\r\n\r\na=1", "HTTP/1.1 400 Bad Request"},
      {"a negative length", form + "Content-Length: -1\r\n\r\na=1", "HTTP/1.1 400 Bad Request"},
      {"a length past 64 bits", form + "Content-Length: 99999999999999999999\r\n\r\na=1",
       "HTTP/1.1 400 Bad Request"},
      {"chunked, then identity",
       form + "Transfer-Encoding: chunked, identity\r\n\r\n3\r\na=1\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a folded header", form + "X-A: 1\r\n folded\r\nContent-Length: 3\r\n\r\na=1",
       "HTTP/1.1 400 Bad Request"},
      // A line end that is not CRLF, a CR or a NUL within a line: a peer may
      // split the lines of these heads otherwise than the server.
      {"a lone LF as the blank line, then a coding",
       form + "Content-Length: 5\r\n\nTransfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n0\r\n\r\n" +
           hidden,
       "HTTP/1.1 400 Bad Request"},
      {"a lone LF as the blank line, then a second length",
       form + "Content-Length: 3\r\n\nContent-Length: " + std::to_string(3 + hidden.size()) +
           "\r\n\r\na=1" + hidden,
       "HTTP/1.1 400 Bad Request"},
      {"a header line ending in a lone LF", form + "X-A: 1\nContent-Length: 3\r\n\r\na=1",
       "HTTP/1.1 400 Bad Request"},
      {"a request line ending in a lone LF",
       "POST /echo HTTP/1.1\nHost: x\r\nContent-Length: 3\r\n\r\na=1", "HTTP/1.1 400 Bad Request"},
      {"a CR within a value",
       form + "X-A: y\rContent-Length: " + std::to_string(3 + hidden.size()) +
           "\r\nContent-Length: 3\r\n\r\na=1" + hidden,
       "HTTP/1.1 400 Bad Request"},
      {"a NUL in a name", form + std::string("X\0Y: ab\r\n", 10) + "Content-Length: 3\r\n\r\na=1",
       "HTTP/1.1 400 Bad Request"},
      {"a NUL in a value", form + std::string("X-A: a\0b\r\n", 11) + "Content-Length: 3\r\n\r\na=1",
       "HTTP/1.1 400 Bad Request"},
      // The version as the parser reads it, and the Host as a URI's.
      {"a blank after the version and no Host",
       "POST /echo HTTP/1.1 \r\nContent-Length: 3\r\n\r\na=1" + hidden, "HTTP/1.1 400 Bad Request"},
      {"two blanks before the version",
       "POST /echo  HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1" + hidden, "HTTP/1.1 400 Bad Request"},
      {"a Host with a blank", "POST /echo HTTP/1.1\r\nHost: a b\r\nContent-Length: 3\r\n\r\na=1",
       "HTTP/1.1 400 Bad Request"},
      {"a Host with a slash", "POST /echo HTTP/1.1\r\nHost: a/b\r\nContent-Length: 3\r\n\r\na=1",
       "HTTP/1.1 400 Bad Request"},
      // Framed beyond doubt: served.
      {"a Host with a port and an address in brackets",
       "POST /echo HTTP/1.1\r\nHost: [::1]:8080\r\nContent-Length: 3\r\n\r\na=1",
       "HTTP/1.1 200 OK"},
      {"chunked", form + "Transfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"the same length twice", form + "Content-Length: 3\r\nContent-Length: 3\r\n\r\na=1",
       "HTTP/1.1 200 OK"},
      {"HTTP/1.0 without Host", "POST /echo HTTP/1.0\r\nContent-Length: 3\r\n\r\na=1",
       "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.request + (c.request.find("hidden") == std::string::npos
                                             ? "POST /hidden HTTP/1.1\r\nHost: x\r\n"
                                               "Content-Length: 0\r\nConnection: close\r\n\r\n"
                                             : "")));
    const std::string all = ReadToEnd(client);
    EXPECT_EQ(StatusLine(all), c.status) << c.name << ": " << all;
    if (std::string(c.status).find(" 400 ") != std::string::npos) {
      // Once, and the connection closed after it.
      EXPECT_EQ(Count(all, "HTTP/1\\.1 \\d{3} "), 1U) << c.name << ": " << all;
      EXPECT_NE(all.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
      EXPECT_TRUE(client.ClosedByServer()) << c.name;
    }
  }
  EXPECT_EQ(server.Stop(), 0);
  // Nothing hidden in a refused request was served: the request after each
  // of the two kept-alive ones that were served was.
  EXPECT_EQ(Count(server.log(), " POST /hidden "), 3U) << server.log();
  // Every refused one is logged with its method and target, the one whose
  // request line ends in a lone LF too.
  EXPECT_EQ(Count(server.log(), " POST /echo 400 "), 21U) << server.log();
}

// The line and headers of a request, what the multipart parser holds before
// it passes bytes on, and the time a request takes to come are all bounded.
TEST(ServerLimitsTest, BoundsTheHeadTheHeldBodyAndTheTimeOfARequest) {
  TempDir root;
  ServerProcess server({"--port", "0", "--root", root.path(), "--request-time", "2"});
  ASSERT_NE(server.port(), 0) << server.log();
  const auto headers = [](std::size_t lines, std::size_t value) {
    std::string head;
    for (std::size_t i = 0; i < lines; ++i) {
      head += "X-" + std::to_string(i) + ": " + std::string(value, 'v') + "\r\n";
    }
    return head;
  };
  struct HeadCase {
    std::size_t lines;
    std::size_t value;
    const char* status;
  };
  // Host and Content-Length are two of the 100 lines.
  const HeadCase heads[] = {
      {98, 10, "HTTP/1.1 200 OK"},
      {99, 10, "HTTP/1.1 431 Request Header Fields Too Large"},
      {100000, 1, "HTTP/1.1 431 Request Header Fields Too Large"},
      {1, 70000, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const HeadCase& c : heads) {
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    std::thread sender([&client, &c, &headers] {
      client.Send("POST /echo HTTP/1.1\r\nHost: x\r\n" + headers(c.lines, c.value) +
                  "Content-Length: 3\r\n\r\na=1");
    });
    const std::string answer = client.ReadAnswer();
    sender.join();
    EXPECT_EQ(StatusLine(answer), c.status) << c.lines << " lines of " << c.value;
  }

  // A first delimiter that never comes, and more body after the closing
  // one: the parser would hold either whole.
  const std::string many(std::size_t{3} << 20, 'x');
  const std::vector<std::string> bodies = {
      "--BOUNDARX\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n" + many +
          "\r\n--BOUNDARY--\r\n",
      "--BOUNDARY\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n1\r\n--BOUNDARY--\r\n" +
          many,
  };
  for (const std::string& body : bodies) {
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    std::thread sender(
        [&client, &body] { client.Send(MultipartRequest("/upload", body, body.size())); });
    const std::string answer = client.ReadAnswer();
    sender.join();
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 413 Payload Too Large") << body.substr(0, 12);
    EXPECT_EQ(Inbox(root.path()), std::vector<std::string>{});
  }

  // A body that trickles in, a byte at a time under the silence limit,
  // ends at the request's time limit, 2 s here.
  Client client(server.port());
  ASSERT_TRUE(client.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 1000\r\n\r\n"));
  std::string answer;
  for (int i = 0; i < 60 && answer.empty(); ++i) {
    client.Send("a");
    pollfd entry{client.fd(), POLLIN, 0};
    if (poll(&entry, 1, 250) > 0) answer = client.ReadAnswer();
  }
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 408 Request Timeout") << answer;
  // Not for a silence: bytes kept coming.
  EXPECT_NE(answer.find("\r\n\r\nthe request took longer to come than the server gives it"),
            std::string::npos)
      << answer;
}

// A chunked body is taken only as its chunks exactly: each size in
// hexadecimal digits, with an optional extension, on a line of its own, and
// each chunk's data followed by CRLF. Anything else is refused with 400 at
// once and the connection closed, so that no request hidden in the bytes is
// served.
TEST(ServerFramingTest, RefusesAChunkedBodyNotFramedExactly) {
  TempDir root;
  ServerProcess server({"--port", "0", "--root", root.path()});
  ASSERT_NE(server.port(), 0) << server.log();
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string hidden = "POST /hidden HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  const std::string last = "0\r\n\r\n";
  char prefixed[32];
  std::snprintf(prefixed, sizeof prefixed, "0x%zx\r\n", (last + hidden).size());
  struct Case {
    const char* name;
    std::string body;
    const char* status;
    const char* echoed;
  };
  const std::vector<Case> cases = {
      {"data not followed by CRLF", "3\r\na=1X\r\n" + hidden + last, "HTTP/1.1 400 Bad Request",
       ""},
      {"data followed by a lone LF", "3\r\na=1\n" + last + hidden, "HTTP/1.1 400 Bad Request", ""},
      {"a size with 0x before it", prefixed + last + hidden + "\r\n" + last,
       "HTTP/1.1 400 Bad Request", ""},
      {"a blank before a size", " 3\r\na=1\r\n" + last, "HTTP/1.1 400 Bad Request", ""},
      {"junk after a size", "3zz\r\na=1\r\n" + last, "HTTP/1.1 400 Bad Request", ""},
      {"no size", "\r\na=1\r\n" + last, "HTTP/1.1 400 Bad Request", ""},
      {"a size line ending in a lone LF", "3\na=1\r\n" + last, "HTTP/1.1 400 Bad Request", ""},
      {"an extension ending in a lone LF", "3;x\na=1\r\n" + last, "HTTP/1.1 400 Bad Request", ""},
      {"a last chunk ending in a lone LF", "3\r\na=1\r\n0\n\r\n" + hidden,
       "HTTP/1.1 400 Bad Request", ""},
      {"a size past 60 bits", "1" + std::string(16, '0') + "\r\na=1\r\n" + last,
       "HTTP/1.1 400 Bad Request", ""},
      // Framed exactly: served.
      {"an extension", "3;name=value\r\na=1\r\n" + last, "HTTP/1.1 200 OK", "a=1\n"},
      {"a blank before an extension", "3 ;x\r\na=1\r\n" + last, "HTTP/1.1 200 OK", "a=1\n"},
      {"upper-case digits, zeros before them and two chunks",
       "00A\r\na=1&b=2345\r\n2\r\n67\r\n" + last, "HTTP/1.1 200 OK", "a=1\nb=234567\n"},
  };
  for (const Case& c : cases) {
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(head + c.body +
                            (c.body.find("hidden") == std::string::npos
                                 ? "POST /hidden HTTP/1.1\r\nHost: x\r\n"
                                   "Content-Length: 0\r\nConnection: close\r\n\r\n"
                                 : "")));
    const std::string all = ReadToEnd(client);
    EXPECT_EQ(StatusLine(all), c.status) << c.name << ": " << all;
    if (std::string(c.status).find(" 400 ") != std::string::npos) {
      EXPECT_EQ(Count(all, "HTTP/1\\.1 \\d{3} "), 1U) << c.name << ": " << all;
      EXPECT_NE(all.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
      EXPECT_TRUE(client.ClosedByServer()) << c.name;
    } else {
      EXPECT_NE(all.find("\r\n\r\n" + std::string(c.echoed) + "HTTP/1.1 200 OK\r\n"),
                std::string::npos)
          << c.name << ": " << all;
    }
  }
  EXPECT_EQ(server.Stop(), 0);
  // Only the requests after the three served ones were.
  EXPECT_EQ(Count(server.log(), " POST /hidden "), 3U) << server.log();
  EXPECT_EQ(Count(server.log(), " POST /echo 400 "), 10U) << server.log();
}

// A request with neither Content-Length nor Transfer-Encoding has no body:
// it is answered at once, and what follows its head is a request of its own.
TEST(ServerFramingTest, TakesARequestWithNeitherLengthNorCodingAsOneWithoutABody) {
  TempDir root;
  ServerProcess server({"--port", "0", "--root", root.path()});
  ASSERT_NE(server.port(), 0) << server.log();
  const std::string next =
      "POST /next HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 3\r\nConnection: close\r\n\r\na=1";
  const char* const heads[] = {
      "POST /echo HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n",
  };
  for (const char* head : heads) {
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(head + next));
    const std::string first = client.ReadAnswer();
    EXPECT_EQ(StatusLine(first), "HTTP/1.1 200 OK") << head << first;
    EXPECT_NE(first.find("\r\nContent-Length: 0\r\n"), std::string::npos) << head << first;
    const std::string second = client.ReadAnswer();
    EXPECT_EQ(StatusLine(second), "HTTP/1.1 200 OK") << head << second;
    EXPECT_NE(second.find("\r\n\r\na=1\n"), std::string::npos) << head << second;
  }
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(Count(server.log(), " POST /next 200 3"), 2U) << server.log();
}

// Bodies that are not multipart are held in memory, 256 MiB of them at once
// in all: a body beyond is answered 503 at once, and the connection closed,
// while a small one that fits is served.
const std::string kFormHead =
    "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n";

std::string FormRequest(std::size_t length, const std::string& body) {
  return kFormHead + "Content-Length: " + std::to_string(length) + "\r\n\r\n" + body;
}

// Sends each of `requests` on a connection of its own, all at once, and
// gives the answers that come, as the server has read what it takes of
// them: `wanted` of them, or fewer when no more come within 10 s. The
// connections stay open until `held` is cleared.
std::vector<std::string> AnswersAtOnce(int port, const std::vector<std::string>& requests,
                                       std::size_t wanted,
                                       std::vector<std::unique_ptr<Client>>& held) {
  std::vector<std::thread> senders;
  for (const std::string& request : requests) {
    held.push_back(std::make_unique<Client>(port));
    Client* client = held.back().get();
    // A connection refused half-way fails its send; its answer is read.
    senders.emplace_back([client, &request] { client->Send(request); });
  }
  std::vector<pollfd> entries;
  for (const auto& client : held) entries.push_back({client->fd(), POLLIN, 0});
  std::vector<std::string> answers;
  for (int polls = 0; polls < 50 && answers.size() < wanted; ++polls) {
    if (poll(entries.data(), entries.size(), 200) <= 0) continue;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].revents == 0) continue;
      answers.push_back(held[i]->ReadAnswer());
      entries[i].fd = -1;
    }
  }
  for (std::thread& sender : senders) sender.join();
  return answers;
}

// A request sent once its memory was given back: bounded retries while the
// server notices the connections that held it have gone.
std::string AnswerOnceFreed(int port, const std::string& request) {
  std::string answer;
  for (int tries = 0; tries < 50; ++tries) {
    Client client(port);
    if (!client.connected() || !client.Send(request)) continue;
    answer = client.ReadAnswer();
    if (StatusLine(answer) != "HTTP/1.1 503 Service Unavailable") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return answer;
}

void ExpectBusy(const std::string& refused) {
  EXPECT_EQ(StatusLine(refused), "HTTP/1.1 503 Service Unavailable") << refused;
  EXPECT_NE(refused.find("\r\nRetry-After: 1\r\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("\r\nConnection: close\r\n"), std::string::npos) << refused;
}

TEST(ServerLimitsTest, HoldsNoMoreBodiesInMemoryAtOnceThanItTakes) {
  TempDir root;
  ServerProcess server({"--port", "0", "--root", root.path(), "--memory", "8"});
  ASSERT_NE(server.port(), 0) << server.log();
  // Six bodies under way at once, 3 MiB of each come: no more than two fit
  // in 8 MiB, whichever come first, and every other is refused as its next
  // bytes do not fit.
  const std::vector<std::string> forms(
      6, FormRequest(std::size_t{60} << 20, "a=" + std::string(std::size_t{3} << 20, 'b')));
  std::vector<std::unique_ptr<Client>> holders;
  const std::vector<std::string> answers = AnswersAtOnce(server.port(), forms, 4, holders);
  ASSERT_GE(answers.size(), 4U) << server.log();
  for (const std::string& refused : answers) ExpectBusy(refused);
  holders.clear();
  // Their memory is given back as they go.
  const std::size_t three = std::size_t{3} << 20;
  const std::string answer =
      AnswerOnceFreed(server.port(), FormRequest(three, "a=" + std::string(three - 2, 'b')));
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << server.log();

  // Multipart bodies take from the same memory: the names of their parts,
  // and a part's head that has not ended, 1 MiB each here; no more than
  // four such requests fit in 8 MiB.
  const std::string name((std::size_t{1} << 20) - 100, 'n');
  const std::string body = "--BOUNDARY\r\nContent-Disposition: form-data; name=\"" + name +
                           "\"\r\n\r\n1\r\n--BOUNDARY\r\nContent-Disposition: form-data; name=\"" +
                           name;
  const std::vector<std::string> uploads(10, MultipartRequest("/upload", body, body.size() + 100));
  const std::vector<std::string> refused = AnswersAtOnce(server.port(), uploads, 6, holders);
  ASSERT_GE(refused.size(), 6U) << server.log();
  for (const std::string& busy : refused) ExpectBusy(busy);
  holders.clear();
  const std::string whole = kFileHead + "pdf" + kClosing;
  const std::string stored =
      AnswerOnceFreed(server.port(), MultipartRequest("/upload", whole, whole.size()));
  EXPECT_EQ(StatusLine(stored), "HTTP/1.1 200 OK") << server.log();
  EXPECT_EQ(Inbox(root.path()).size(), 1U);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_GE(Count(server.log(), " POST /upload 503 "), 6U) << server.log();
}

// What a body holds is what came of it, not the length it gives: bodies
// that say they are long and come slowly leave the memory to others. A
// length over the limit is refused at once, no byte of the body read.
TEST(ServerLimitsTest, ChargesABodyForWhatCameAndRefusesALengthOverTheLimitAtOnce) {
  TempDir root;
  ServerProcess server({"--port", "0", "--root", root.path()});
  ASSERT_NE(server.port(), 0) << server.log();
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 5; ++i) {
    slow.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(slow.back()->Send(FormRequest(std::size_t{64} << 20, "a=1")));
  }
  Client small(server.port());
  ASSERT_TRUE(small.Send(FormRequest(3, "a=1")));
  const std::string answer = small.ReadAnswer();
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << answer;
  EXPECT_NE(answer.find("\r\n\r\na=1\n"), std::string::npos) << answer;
  slow.clear();

  struct Case {
    const char* length;
    const char* expect;
  };
  const Case cases[] = {{"67108865", "Expect: 100-continue\r\n"},
                        {"100000000000", "Expect: 100-continue\r\n"},
                        {"67108865", ""}};
  for (const Case& c : cases) {
    Client client(server.port());
    ASSERT_TRUE(client.Send(kFormHead + c.expect + "Content-Length: " + c.length + "\r\n\r\n"));
    const std::string refused = client.ReadAnswer();
    EXPECT_EQ(StatusLine(refused), "HTTP/1.1 413 Payload Too Large") << c.length << refused;
    EXPECT_NE(refused.find("\r\nConnection: close\r\n"), std::string::npos) << refused;
    EXPECT_TRUE(WaitUntil([&client] { return client.ClosedByServer(); }));
  }
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(Count(server.log(), " POST /echo 413 0\n"), 3U) << server.log();
}

// An echo that its client has not read yet keeps its share of the memory
// budget until it has gone out, so that clients who post and never read
// cannot have the server hold more than the budget.
TEST(ServerLimitsTest, KeepsAnAnswerInTheBudgetUntilItsClientHasReadIt) {
  TempDir root;
  ServerProcess server({"--port", "0", "--root", root.path(), "--memory", "32"});
  ASSERT_NE(server.port(), 0) << server.log();
  const auto form = [](std::size_t size) {
    return FormRequest(size, "a=" + std::string(size - 2, 'x'));
  };
  // Far more than the sockets between them hold: most of the echo waits in
  // the server.
  Client reader_later(server.port());
  ASSERT_TRUE(reader_later.Send(form(std::size_t{12} << 20)));
  ASSERT_TRUE(WaitUntil([&reader_later] {
    char byte;
    return recv(reader_later.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  }));
  std::vector<std::unique_ptr<Client>> held;
  const std::vector<std::string> refused =
      AnswersAtOnce(server.port(), {form(std::size_t{14} << 20)}, 1, held);
  ASSERT_EQ(refused.size(), 1U) << server.log();
  ExpectBusy(refused[0]);
  held.clear();
  const std::string echo = reader_later.ReadAnswer();
  EXPECT_EQ(StatusLine(echo), "HTTP/1.1 200 OK") << echo.substr(0, 200);
  EXPECT_NE(echo.find("\r\n\r\na=xxx"), std::string::npos);
  // Once it has gone out, its share is given back.
  const std::string answer = AnswerOnceFreed(server.port(), form(std::size_t{14} << 20));
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << server.log();
  EXPECT_EQ(server.Stop(), 0);
}

// As its manual says: a download through a symbolic link is named after the
// link's target, and the log's length of a chunked body is of its bytes as
// sent, the chunks' framing with them.
TEST(ServerLogTest, NamesALinkedDownloadAfterItsTargetAndLogsAChunkedBodyAsSent) {
  TempDir root;
  WriteFile(root.File("real.txt"), "hello");
  ASSERT_EQ(symlink("real.txt", root.File("link.txt").c_str()), 0);
  ServerProcess server({"--port", "0", "--root", root.path()});
  ASSERT_NE(server.port(), 0) << server.log();
  Client client(server.port());
  ASSERT_TRUE(
      client.Send("POST /download HTTP/1.1\r\nHost: x\r\nContent-Length: 13\r\n\r\n"
                  "file=link.txt"));
  const std::string download = client.ReadAnswer();
  EXPECT_EQ(StatusLine(download), "HTTP/1.1 200 OK") << download;
  EXPECT_NE(download.find("\r\nContent-disposition: filename=real.txt\r\n"), std::string::npos)
      << download;
  EXPECT_NE(download.find("\r\n\r\nhello"), std::string::npos) << download;
  ASSERT_TRUE(client.Send(kFormHead + "Transfer-Encoding: chunked\r\n\r\n3\r\na=b\r\n0\r\n\r\n"));
  const std::string echo = client.ReadAnswer();
  EXPECT_NE(echo.find("\r\n\r\na=b\n"), std::string::npos) << echo;
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(Count(server.log(), " POST /echo 200 13\n"), 1U) << server.log();
}

// The bytes the server's socket of a connection from `client_port` to
// `server_port` has received and the server not yet read, or -1 when there
// is no such socket.
long Unread(int server_port, int client_port) {
  const std::string lines = ReadFile("/proc/net/tcp");
  char local[16];
  char remote[16];
  std::snprintf(local, sizeof local, ":%04X ", static_cast<unsigned>(server_port));
  std::snprintf(remote, sizeof remote, ":%04X ", static_cast<unsigned>(client_port));
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string slot, from, to, state, queues;
    words >> slot >> from >> to >> state >> queues;
    if ((from + " ").find(local) == std::string::npos ||
        (to + " ").find(remote) == std::string::npos) {
      continue;
    }
    const std::size_t colon = queues.find(':');
    return colon == std::string::npos ? -1 : std::stol(queues.substr(colon + 1), nullptr, 16);
  }
  return -1;
}

int LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A stop while a request's head is half read answers and logs the request
// as one whose body is under way is: 503, the server is stopping.
TEST(ServerLogTest, AnswersAndLogsARequestWhoseHeadIsHalfReadAtAStop) {
  for (const int signal : {SIGTERM, SIGINT}) {
    TempDir root;
    ServerProcess server({"--port", "0", "--root", root.path()});
    ASSERT_NE(server.port(), 0) << server.log();
    Client client(server.port());
    ASSERT_TRUE(client.Send("POST /half HTTP/1.1\r\nHost: x\r\n"));
    ASSERT_TRUE(WaitUntil([&] { return Unread(server.port(), LocalPort(client.fd())) == 0; }));
    kill(server.pid(), signal);
    const std::string answer = client.ReadAnswer();
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 503 Service Unavailable") << answer;
    EXPECT_NE(answer.find("\r\n\r\nthe server is stopping\n"), std::string::npos) << answer;
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(Count(server.log(), " 127.0.0.1 POST /half 503 -\n"), 1U) << server.log();
  }
}

// A download to a client that reads slowly but steadily is never cut: the
// silence limit runs only while no byte of the answer leaves, however long
// the socket stays full.
TEST(ServerConnectionTest, KeepsSendingToASlowButSteadyReader) {
  TempDir root;
  const std::string file = root.File("big.bin");
  WriteFile(file, std::string(std::size_t{32} << 20, 'b'));
  ServerProcess server({"--port", "0", "--root", root.path()});
  ASSERT_NE(server.port(), 0) << server.log();
  Client client(server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(
      client.Send("POST /download HTTP/1.1\r\nHost: x\r\nContent-Type: "
                  "application/x-www-form-urlencoded\r\nContent-Length: 12\r\n\r\nfile=big.bin"));
  // 32 KiB every 250 ms, about 128 KiB a second, for 15 s: three times the
  // silence limit, while the server's socket stays full.
  std::size_t got = 0;
  bool ended = false;
  for (int reads = 0; reads < 60 && !ended; ++reads) {
    char buffer[32 * 1024];
    const ssize_t n = recv(client.fd(), buffer, sizeof buffer, 0);
    ended = n <= 0;
    if (n > 0) got += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_FALSE(ended) << got;
  // Still under way: not logged as ended, nor cut.
  EXPECT_EQ(server.log().find(" /download "), std::string::npos) << server.log();
}

// Empty lines before a request line are none of it; every method but POST
// is answered 405; an HTTP/1.0 connection is kept only when its client
// asks for it.
TEST(ServerFramingTest, ReadsRequestLinesAndKeepsConnectionsAsHttp11Asks) {
  TempDir root;
  ServerProcess server({"--port", "0", "--root", root.path()});
  ASSERT_NE(server.port(), 0) << server.log();
  const std::string form =
      "Host: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    const char* connection;  // the answer's Connection header, or empty for none
    bool kept;
  };
  const std::vector<Case> cases = {
      {"empty lines first", "\r\n\r\nPOST /echo HTTP/1.1\r\n" + form + "\r\na=1", "HTTP/1.1 200 OK",
       "", true},
      {"TRACE", "TRACE /echo HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "",
       true},
      {"a method of no standard", "FETCH /echo HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "", true},
      {"HTTP/1.0", "POST /echo HTTP/1.0\r\n" + form + "\r\na=1", "HTTP/1.1 200 OK", "close", false},
      {"HTTP/1.0 asking to keep it",
       "POST /echo HTTP/1.0\r\n" + form + "Connection: Keep-Alive\r\n\r\na=1", "HTTP/1.1 200 OK",
       "keep-alive", true},
      {"HTTP/1.1 asking to close it",
       "POST /echo HTTP/1.1\r\n" + form + "Connection: close\r\n\r\na=1", "HTTP/1.1 200 OK",
       "close", false},
  };
  for (const Case& c : cases) {
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.request));
    const std::string answer = client.ReadAnswer();
    EXPECT_EQ(StatusLine(answer), c.status) << c.name << ": " << answer;
    std::smatch match;
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    const bool has = std::regex_search(head, match, std::regex("\r\nConnection: ([^\r]*)\r\n"));
    EXPECT_EQ(has ? match[1].str() : "", c.connection) << c.name << ": " << answer;
    if (c.kept) {
      // The next request on the same connection is served.
      ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\n" + form + "Connection: close\r\n\r\nb=2"));
      const std::string next = client.ReadAnswer();
      EXPECT_EQ(StatusLine(next), "HTTP/1.1 200 OK") << c.name << ": " << next;
      EXPECT_NE(next.find("\r\n\r\nb=2\n"), std::string::npos) << c.name << ": " << next;
    } else {
      EXPECT_EQ(client.ReadAnswer(), "") << c.name;
      EXPECT_TRUE(client.ClosedByServer()) << c.name;
    }
  }
}

// A request refused before its head came whole is logged with its method
// and target as far as they came, and a head that runs out of its time is
// answered 408 and logged.
TEST(ServerLogTest, LogsARequestRefusedBeforeItsHeadCameWhole) {
  TempDir root;
  ServerProcess server({"--port", "0", "--root", root.path(), "--request-time", "1"});
  ASSERT_NE(server.port(), 0) << server.log();
  {
    Client client(server.port());
    ASSERT_TRUE(client.Send("POST /" + std::string(9000, 't') + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(StatusLine(client.ReadAnswer()), "HTTP/1.1 414 URI Too Long");
  }
  {
    // A header line every 200 ms: never a silence, but past the second the
    // request has.
    Client client(server.port());
    ASSERT_TRUE(client.Send("POST /slow HTTP/1.1\r\nHost: x\r\n"));
    std::string answer;
    for (int i = 0; i < 40 && answer.empty(); ++i) {
      client.Send("X-Line: " + std::to_string(i) + "\r\n");
      pollfd entry{client.fd(), POLLIN, 0};
      if (poll(&entry, 1, 200) > 0) answer = client.ReadAnswer();
    }
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 408 Request Timeout") << answer;
  }
  EXPECT_EQ(server.Stop(), 0);
  const std::string log = server.log();
  EXPECT_NE(log.find(" 127.0.0.1 POST /" + std::string(9000, 't') + " 414 -\n"), std::string::npos)
      << log.substr(0, 300);
  EXPECT_NE(log.find(" 127.0.0.1 POST /slow 408 -\n"), std::string::npos) << log;
}

// Each part must have a head the server reads, with a Content-Disposition
// of form-data that names the part: one without is refused whole, rather
// than answered 200 with its file dropped. A part's head may be long, up
// to the limit on what the parser holds.
// Blanks after a delimiter, and a part's head, that come in many small
// pieces are read as they would be whole: up to 1 MiB of them, and 413
// past that.
TEST(ServerUploadTest, ReadsBlanksAfterADelimiterAndAHeadThatComeInSmallPieces) {
  TempDir root;
  ServerProcess server({"--port", "0", "--root", root.path()});
  ASSERT_NE(server.port(), 0) << server.log();
  const std::string padding = "X-Pad: " + std::string(std::size_t{500} << 10, 'p') + "\r\n";
  struct Case {
    std::string after_first;  // between the first delimiter and its line end
    std::string head_extra;   // an extra header line of the file part
    const char* status;
  };
  const Case cases[] = {
      {std::string(std::size_t{500} << 10, ' '), "", "HTTP/1.1 200 OK"},
      {std::string(std::size_t{250} << 10, '\t'), padding, "HTTP/1.1 200 OK"},
      {std::string((std::size_t{1} << 20) + 10, ' '), "", "HTTP/1.1 413 Payload Too Large"},
  };
  for (const Case& c : cases) {
    const std::string body =
        "--BOUNDARY" + c.after_first +
        "\r\nContent-Disposition: form-data; name=\"document\"; filename=\"scan.pdf\"\r\n" +
        c.head_extra + "\r\npdf" + kClosing;
    const std::string request = MultipartRequest("/upload", body, body.size());
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    const int yes = 1;
    setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::thread sender([&client, &request] {
      for (std::size_t at = 0; at < request.size(); at += 512) {
        if (!client.Send(request.substr(at, 512))) break;
      }
    });
    const std::string answer = client.ReadAnswer();
    sender.join();
    EXPECT_EQ(StatusLine(answer), c.status) << answer.substr(0, 200);
    if (std::string(c.status) == "HTTP/1.1 200 OK") {
      EXPECT_NE(answer.find("part document size 3 "), std::string::npos) << answer;
    }
  }
  EXPECT_EQ(Inbox(root.path()).size(), 2U);
}

TEST(ServerUploadTest, RefusesAPartWhoseHeadItCannotRead) {
  TempDir root;
  ServerProcess server({"--port", "0", "--root", root.path()});
  ASSERT_NE(server.port(), 0) << server.log();
  const auto part = [](const std::string& head, const std::string& data) {
    return "--BOUNDARY\r\n" + head + "\r\n\r\n" + data + "\r\n";
  };
  const std::string file = "Content-Disposition: form-data; name=\"doc\"; filename=\"a.txt\"";
  const std::string end = "--BOUNDARY--\r\n";
  const std::string half(std::size_t{500} << 10, 'n');
  struct Case {
    const char* name;
    std::string body;
    const char* status;
    const char* receipt;  // a line the receipt holds
  };
  const std::vector<Case> cases = {
      {"no Content-Disposition", part("Content-Type: text/plain", "x") + end,
       "HTTP/1.1 400 Bad Request", ""},
      {"no head at all", "--BOUNDARY\r\n\r\nx\r\n" + end, "HTTP/1.1 400 Bad Request", ""},
      {"not form-data", part("Content-Disposition: attachment; name=\"doc\"", "x") + end,
       "HTTP/1.1 400 Bad Request", ""},
      {"no name", part("Content-Disposition: form-data; filename=\"a.txt\"", "x") + end,
       "HTTP/1.1 400 Bad Request", ""},
      {"a quote left open", part("Content-Disposition: form-data; name=\"doc", "x") + end,
       "HTTP/1.1 400 Bad Request", ""},
      {"a lone LF in a part's head",
       part("Content-Disposition: form-data; name=\"doc\"; filename=\"a.txt\"\nX: y", "x") + end,
       "HTTP/1.1 400 Bad Request", ""},
      {"a CR in a filename",
       part("Content-Disposition: form-data; name=\"doc\"; filename=\"a\rb.txt\"", "x") + end,
       "HTTP/1.1 400 Bad Request", ""},
      {"a line without a colon", part(file + "\r\nno colon", "x") + end, "HTTP/1.1 400 Bad Request",
       ""},
      {"a delimiter followed by something else", part(file, "x") + "--BOUNDARYX\r\n" + end,
       "HTTP/1.1 400 Bad Request", ""},
      {"a part head of 2 MiB",
       part(file + "\r\nX-Long: " + std::string(std::size_t{2} << 20, 'v'), "x") + end,
       "HTTP/1.1 413 Payload Too Large", ""},
      {"names of 1.5 MiB in all",
       part("Content-Disposition: form-data; name=\"" + half + "\"", "1") +
           part("Content-Disposition: form-data; name=\"" + half + "\"", "2") +
           part("Content-Disposition: form-data; name=\"" + half + "\"", "3") + end,
       "HTTP/1.1 413 Payload Too Large", ""},
      // Read: a long name, names as tokens, quotes and backslashes escaped.
      {"a name of 8 KiB and more",
       part("Content-Disposition: form-data; name=\"" + std::string(9000, 'k') + "\"", "1") + end,
       "HTTP/1.1 200 OK", "part kkkkkkkk"},
      {"a name as a token, and blanks",
       part("content-disposition:form-data ;  name=doc ; filename=plain.txt", "x") + end,
       "HTTP/1.1 200 OK", "part doc size 1 "},
      {"a quote and a backslash escaped in a name",
       part("Content-Disposition: form-data; name=\"a\\\"b\\\\c\\d\"", "x") + end,
       "HTTP/1.1 200 OK", "part a\"b\\x5cc\\x5cd size 1 "},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> before = Inbox(root.path());
    const std::string answer = Upload(server.port(), c.body);
    EXPECT_EQ(StatusLine(answer), c.status) << c.name << ": " << answer.substr(0, 300);
    EXPECT_NE(answer.find(c.receipt), std::string::npos) << c.name << ": " << answer.substr(0, 300);
    if (std::string(c.status).find(" 200 ") == std::string::npos) {
      EXPECT_EQ(Inbox(root.path()), before) << c.name;
    }
  }
  EXPECT_FALSE(HoldsAFileIn(server.pid(), root.path()));
}

// The idle, head and silence limits are the server's options: here each is
// a second, where 60, 30 and 5 would hold the test that long.
TEST(ServerLimitsTest, TakesItsIdleHeadAndSilenceLimitsFromItsOptions) {
  TempDir root;
  ServerProcess server({"--port", "0", "--root", root.path(), "--idle-time", "1", "--head-time",
                        "1", "--silence-time", "1"});
  ASSERT_NE(server.port(), 0) << server.log();
  {
    // Kept, with the time it is kept for said, then closed without a word.
    Client client(server.port());
    ASSERT_TRUE(client.Send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 3\r\n\r\na=1"));
    const std::string answer = client.ReadAnswer();
    EXPECT_NE(answer.find("\r\nKeep-Alive: timeout=1, max=1000\r\n"), std::string::npos) << answer;
    EXPECT_EQ(client.ReadAnswer(), "");
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    // A body that stops coming.
    Client client(server.port());
    ASSERT_TRUE(client.Send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 10\r\n\r\na=1"));
    const std::string answer = client.ReadAnswer();
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 408 Request Timeout") << answer;
    EXPECT_NE(answer.find("\r\n\r\nthe request stalled before its end"), std::string::npos)
        << answer;
  }
  {
    // A head whose lines keep coming, a few a second, for longer than its
    // second.
    Client client(server.port());
    ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: x\r\n"));
    std::string answer;
    for (int i = 0; i < 40 && answer.empty(); ++i) {
      client.Send("X-Line: " + std::to_string(i) + "\r\n");
      pollfd entry{client.fd(), POLLIN, 0};
      if (poll(&entry, 1, 200) > 0) answer = client.ReadAnswer();
    }
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 408 Request Timeout") << answer;
    EXPECT_NE(answer.find("\r\n\r\nthe request's head took longer to come"), std::string::npos)
        << answer;
  }
}
