// Over HTTPS through a proxy, only the server names the file: a naming line
// that the proxy adds to its answer to CONNECT is kept in the capture but
// never counts. The library verifies the server as it verifies any: the
// test's own certificate authority is added to a copy of the system's store,
// which a child process sees as the system's in a private mount namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZELTOurl.h"
#include "support/download_host.h"
#include "support/files.h"
#include "support/tls_server.h"
#include "support/trust_store.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;

// What the proxy answers to CONNECT before it relays the tunnel.
const std::string kConnectReply =
    "HTTP/1.1 200 Connection established\r\n"
    "Content-disposition: filename=proxy.bin\r\n\r\n";

// A CONNECT proxy on loopback that adds a naming line to its answer, then
// relays the bytes both ways; one tunnel at a time.
class NamingProxy {
 public:
  NamingProxy() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~NamingProxy() {
    stopping_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    close(listener_);
  }
  NamingProxy(const NamingProxy&) = delete;
  NamingProxy& operator=(const NamingProxy&) = delete;

  int port() const { return port_; }
  int tunnels() const { return tunnels_; }

 private:
  static bool Readable(int fd, int milliseconds) {
    pollfd wait{fd, POLLIN, 0};
    return poll(&wait, 1, milliseconds) > 0;
  }

  void Serve() {
    while (!stopping_) {
      if (!Readable(listener_, 50)) {
        continue;
      }
      const int client = accept(listener_, nullptr, nullptr);
      if (client >= 0) {
        Tunnel(client);
        close(client);
      }
    }
  }

  void Tunnel(int client) {
    std::string head;
    char byte = 0;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 &&
           Readable(client, 5000) && read(client, &byte, 1) == 1) {
      head += byte;
    }
    const std::size_t colon = head.find(':');
    if (head.rfind("CONNECT 127.0.0.1:", 0) != 0 || colon == std::string::npos) {
      return;
    }
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(head.c_str() + colon + 1)));
    if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        write(client, kConnectReply.data(), kConnectReply.size()) !=
            static_cast<ssize_t>(kConnectReply.size())) {
      close(server);
      return;
    }
    ++tunnels_;
    // Relays until either side closes or nothing moves for ten seconds.
    char block[16384];
    for (int idle = 0; idle < 200 && !stopping_;) {
      pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(both, 2, 50) <= 0) {
        ++idle;
        continue;
      }
      idle = 0;
      bool open = true;
      for (int side = 0; side < 2 && open; ++side) {
        if ((both[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          continue;
        }
        const ssize_t got = read(both[side].fd, block, sizeof block);
        open = got > 0 && write(both[1 - side].fd, block, static_cast<std::size_t>(got)) == got;
      }
      if (!open) {
        break;
      }
    }
    close(server);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> tunnels_{0};
  std::thread thread_;
};

class DownloadTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "trusting the test's certificate needs a mount namespace (root)";
    }
    ASSERT_GT(tls.port(), 0) << "no HTTPS server: is openssl there?";
    store = std::make_unique<testing_support::TrustStore>(tls.cert_path());
    ASSERT_TRUE(store->ok()) << "update-ca-certificates failed in a private namespace";
    ASSERT_GT(proxy.port(), 0);
  }

  // The download, made by a program of its own that trusts only the test's
  // certificate.
  int32_t Download() {
    return testing_support::DownloadInOwnProcess(
        {store->path(), "127.0.0.1", proxy.port(), tls.Url("/dl"), out}, std::chrono::seconds(30),
        &host_failure);
  }

  TempDir dir;
  const std::string out = dir.File("out.txt");
  std::string host_failure;  // why the download's own program failed, if it did
  std::string server_name;
  std::string server_body;
  testing_support::TlsServer tls{[this](const httplib::Request&, httplib::Response& response) {
    if (!server_name.empty()) {
      response.set_header("Content-disposition", "filename=" + server_name);
    }
    response.set_content(server_body, "application/octet-stream");
  }};
  NamingProxy proxy;
  std::unique_ptr<testing_support::TrustStore> store;
};

TEST_F(DownloadTunnelTest, OnlyTheServerNamesTheFile) {
  struct Case {
    const char* what;
    std::string name;  // in the server's headers; none when empty
    std::string body;
    int32_t result;
    std::string saved;  // the file saved, with the body after the headers
  };
  const std::vector<Case> cases = {
      {"the server names its file", "server.bin", "from the server", 0, "server.bin"},
      {"the server names none", "", "from the server", ZELTOURL_FILE_ERROR, ""},
      {"the server names it in its body only", "", "Content-disposition: filename=body.bin\r\nrest",
       0, "body.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_name = c.name;
    server_body = c.body;
    std::remove(out.c_str());
    ASSERT_EQ(Download(), c.result) << host_failure;
    EXPECT_FALSE(testing_support::Exists(dir.File("proxy.bin")));
    if (c.result == 0) {
      EXPECT_EQ(ReadFile(out), dir.File(c.saved));
      EXPECT_EQ(ReadFile(dir.File(c.saved)), c.body);
      std::remove(dir.File(c.saved).c_str());
    } else {
      // The proxy's answer stays in the capture, byte for byte, ahead of the
      // server's reply.
      const std::string capture = ReadFile(out);
      EXPECT_EQ(capture.substr(0, kConnectReply.size()), kConnectReply);
      EXPECT_NE(capture.find("HTTP/1.1 200 OK\r\n", kConnectReply.size()), std::string::npos);
      EXPECT_EQ(capture.substr(capture.size() - c.body.size()), c.body);
    }
    EXPECT_EQ(dir.List(), std::vector<std::string>{"out.txt"});
  }
  EXPECT_EQ(proxy.tunnels(), 3);
}

}  // namespace
