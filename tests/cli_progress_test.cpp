// The progress line on a terminal.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cli_run.h"
#include "support/files.h"
#include "support/test_server.h"

namespace {

using cli_testing::Cli;
using cli_testing::CliRun;
using cli_testing::OnTerminal;
using cli_testing::Slow;
using cli_testing::TerminalRun;
using testing_support::HttpReply;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::WriteFile;

// ---- a terminal on standard error

// The amount the last progress line shows, in MiB; 0 without one.
double LastProgressBytes(const std::string& screen) {
  // The line is redrawn from its start with a carriage return, so the screen text holds every
  // state it went through; searching from the end picks the final one.
  const std::string start = "\rzeltourl: ";
  const std::size_t last = screen.rfind(start);
  if (last == std::string::npos) {
    return 0;
  }
  char* unit = nullptr;
  // strtod stops at the first character that is not part of the number and leaves unit there, so
  // the next line can read the unit from the same place.
  const double amount = std::strtod(screen.c_str() + last + start.size(), &unit);
  const std::string name = std::string(unit).substr(0, 4);
  // For "293.0 KiB" this gives 293.0 / 1024, about 0.2861. That passes Shown(300000), which is
  // (292.97 - 0.05) / 1024, about 0.2860. An amount with neither unit is taken as plain bytes.
  return name == " MiB" ? amount : name == " KiB" ? amount / 1024 : amount / 1024 / 1024;
}

// The least a line can show for `bytes`, in MiB: KiB come with one decimal.
double Shown(double bytes) { return (bytes / 1024 - 0.05) / 1024; }

TEST(CliProgressTest, ALongTransferShowsItsProgressOnATerminalOnly) {
  TestServer server;
  TempDir dir;
  const std::string body(300000, 'b');
  // The delay keeps the transfer going long enough for progress to be drawn before it ends.
  server.SetHandler(Slow(HttpReply(200, body, {"Content-disposition: filename=big.bin"}),
                         std::chrono::milliseconds(1800)));
  const std::vector<std::string> args = {"download", "--url", server.Url(), "--out",
                                         dir.File("out.txt")};
  const TerminalRun shown = OnTerminal(args);
  EXPECT_EQ(shown.status, 0) << shown.screen;
  EXPECT_NE(shown.screen.find("\rzeltourl: "), std::string::npos) << shown.screen;
  EXPECT_NE(shown.screen.find(" received, "), std::string::npos) << shown.screen;
  EXPECT_NE(shown.screen.find("/s"), std::string::npos) << shown.screen;
  // The last progress line counts at least the body.
  EXPECT_GE(LastProgressBytes(shown.screen), Shown(300000)) << shown.screen;
  // The body lands under the name from Content-disposition, beside the path given to --out, not at
  // out.txt itself.
  EXPECT_EQ(ReadFile(dir.File("big.bin")), body);

  // --silent: none on a terminal either; and none where standard error is
  // not a terminal.
  std::vector<std::string> silent = args;
  silent.push_back("--silent");
  // The first run left big.bin in the folder, so both later runs have to be allowed to replace it.
  silent.push_back("--overwrite");
  const TerminalRun quiet = OnTerminal(silent);
  EXPECT_EQ(quiet.status, 0) << quiet.screen;
  EXPECT_EQ(quiet.screen.find("received"), std::string::npos) << quiet.screen;
  // Copied from args, not from silent: the only thing left to suppress the line is that standard
  // error is a file.
  std::vector<std::string> overwrite = args;
  overwrite.push_back("--overwrite");
  const CliRun piped = Cli(overwrite);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
}

// A peer that sends a reply's headers and the first part of its body, waits,
// then sends the rest: one connection, every wait bounded.
class PausingServer {
 public:
  PausingServer(std::string head, std::string body, std::chrono::milliseconds pause) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel pick a free one; getsockname then reads it back
    // for Url.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    // The socket already listens here, so a client may connect before the thread reaches accept.
    // The strings are captured by copy because the constructor's parameters are gone while Serve
    // runs.
    thread_ = std::thread([this, head, body, pause] { Serve(head, body, pause); });
  }
  ~PausingServer() {
    // Joined before the close, since Serve still polls and accepts on listener_.
    thread_.join();
    close(listener_);
  }
  PausingServer(const PausingServer&) = delete;
  PausingServer& operator=(const PausingServer&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void Serve(const std::string& head, const std::string& body, std::chrono::milliseconds pause) {
    pollfd waiting{listener_, POLLIN, 0};
    // Without a client the thread ends after 10 s, which keeps the join in the destructor from
    // hanging.
    if (poll(&waiting, 1, 10000) != 1) {
      return;
    }
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string request;
    char buffer[4096];
    // A request can arrive in pieces, so reading goes on until the blank line that ends its
    // headers. At 100 ms a poll, 100 rounds give up after about 10 s.
    for (int reads = 0; reads < 100 && request.find("\r\n\r\n") == std::string::npos; ++reads) {
      pollfd readable{client, POLLIN, 0};
      const ssize_t got = poll(&readable, 1, 100) == 1 ? read(client, buffer, sizeof buffer) : 0;
      request.append(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    // Of 300000 bytes, 100000 go out with the headers and 200000 after the pause, so the client
    // sits at a partial share meanwhile.
    const std::string first = head + body.substr(0, body.size() / 3);
    (void)!write(client, first.data(), first.size());
    std::this_thread::sleep_for(pause);
    // Cut at the same offset as the first part, so no byte is lost or repeated when the size does
    // not divide by three.
    const std::string rest = body.substr(body.size() / 3);
    (void)!write(client, rest.data(), rest.size());
    close(client);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A download shows its share of the length that the reply announces.
TEST(CliProgressTest, ADownloadShowsItsShareOfTheAnnouncedLength) {
  TempDir dir;
  const std::string body(300000, 'b');
  // The announced length is written out by hand and must equal the size of body; 300000 / 1024 is
  // 292.97, shown below as 293.0 KiB.
  PausingServer server(
      "HTTP/1.1 200 OK\r\nContent-disposition: filename=big.bin\r\nContent-Length: 300000\r\n\r\n",
      body, std::chrono::milliseconds(1500));
  const TerminalRun run =
      OnTerminal({"download", "--url", server.Url(), "--out", dir.File("out.txt")});
  EXPECT_EQ(run.status, 0) << run.screen;
  EXPECT_NE(run.screen.find(" of 293.0 KiB received ("), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find("(100%)"), std::string::npos) << run.screen;
  EXPECT_EQ(ReadFile(dir.File("big.bin")), body);
}

TEST(CliProgressTest, AnUploadShowsWhatItHasSent) {
  TestServer server;
  TempDir dir;
  // 200000 / 1024 is 195.31, hence the 195.3 KiB expected below.
  WriteFile(dir.File("doc.bin"), std::string(200000, 'd'));
  server.SetHandler(Slow(HttpReply(200, "stored"), std::chrono::milliseconds(1800)));
  const TerminalRun run = OnTerminal({"upload", "--url", server.Url(), "--field", "f", "--file",
                                      dir.File("doc.bin"), "--out", dir.File("reply")});
  EXPECT_EQ(run.status, 0) << run.screen;
  // The attachment's size is the total: its share and the time left show.
  EXPECT_NE(run.screen.find(" of 195.3 KiB sent ("), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find(" left"), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find("(100%)"), std::string::npos) << run.screen;
  EXPECT_GE(LastProgressBytes(run.screen), Shown(200000)) << run.screen;
}

}  // namespace
