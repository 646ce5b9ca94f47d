// The command line stopped from outside: by a signal, by its own time
// limits, and seen in the process list while it runs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli_run.h"
#include "support/files.h"
#include "support/test_server.h"

namespace {

using cli_testing::Cli;
using cli_testing::CliRun;
using cli_testing::Inherited;
using cli_testing::Running;
using cli_testing::Slow;
using cli_testing::Tree;
using cli_testing::WaitFor;
using testing_support::HttpReply;
using testing_support::ReadFile;
using testing_support::Reply;
using testing_support::Request;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::WriteFile;

// The headers and the start of a body that never ends: the connection is
// held until the server goes.
Reply Endless(const std::string& name) {
  Reply reply{"HTTP/1.1 200 OK\r\nContent-disposition: filename=" + name +
              "\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'b')};
  reply.hold = std::chrono::seconds(30);
  return reply;
}

bool IsLibraryTemp(const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  return name.rfind(".zeltourl-", 0) == 0 && name.size() == 18;
}

TEST(CliSignalsTest, ASignalIgnoredAtTheStartStaysIgnored) {
  TestServer server;
  TempDir dir;
  server.SetHandler(Slow(HttpReply(200, "late", {"Content-disposition: filename=late.bin"}),
                         std::chrono::milliseconds(400)));
  int connections = 0;
  for (const int signal_number : {SIGHUP, SIGINT, SIGTERM}) {
    // As nohup starts a program, and a shell its background jobs.
    Running run({"download", "--url", server.Url(), "--out", dir.File("out.txt")},
                Inherited{{signal_number}, 0, {}, 0});
    ++connections;
    ASSERT_TRUE(WaitFor([&] { return server.connections() == connections; }));
    kill(run.pid(), signal_number);
    const int status = run.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << signal_number << " " << status << " " << run.err();
    EXPECT_EQ(ReadFile(dir.File("late.bin")), "late") << signal_number;
    unlink(dir.File("late.bin").c_str());
  }
}

// SIGINT, SIGTERM or SIGHUP during any call leaves nothing of the tool's:
// no folder, no file of the library's, and --out as it was.
TEST(CliSignalsTest, NothingOfTheToolsIsLeftBehindBySignalsInAnyMode) {
  TestServer server;
  TempDir dir;
  server.SetReply(Endless("big.bin"));
  const std::string out = dir.File("out.txt");
  struct Case {
    std::vector<std::string> args;
    bool body_apart;  // the library writes the body into a file of its own
  };
  const std::string url = server.Url();
  const std::vector<Case> cases = {
      {{"download", "--url", url, "--out", out, "--overwrite"}, true},
      {{"download", "--url", url, "--out", out, "--overwrite"}, true},
      {{"download", "--url", url, "--out", out, "--overwrite"}, true},
      {{"download", "--url", url, "--out", out}, true},
      {{"download", "--url", url, "--out", "-"}, true},
      {{"post", "--url", url, "--out", out, "--fail"}, true},
      {{"post", "--url", url, "--out", "-"}, false},
      {{"download", url, "--output-dir", dir.path()}, true},
  };
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const int signal_number = signals[i % 3];
    WriteFile(out, "/an/earlier/path");
    Running run(cases[i].args, Inherited{{}, 0, {"", {"TMPDIR=" + dir.path()}}, 0});
    // Under way: the body is arriving, or the call's file exists.
    ASSERT_TRUE(WaitFor([&] {
      for (const std::string& path : Tree(dir.path())) {
        if (cases[i].body_apart ? IsLibraryTemp(path) : path.find('/') != std::string::npos) {
          return true;
        }
      }
      return false;
    })) << i;
    kill(run.pid(), signal_number);
    const int status = run.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << i << " " << status;
    EXPECT_EQ(Tree(dir.path()), std::vector<std::string>{"out.txt"}) << i;
    EXPECT_EQ(ReadFile(out), "/an/earlier/path") << i;
  }
}

// Past --max-time the call is given up: exit 28, as curl, with nothing of
// the tool's left behind.
TEST(CliSignalsTest, MaxTimeGivesUpWith28AndLeavesNothingBehind) {
  TestServer server;
  TempDir dir;
  server.SetReply(Endless("big.bin"));
  const std::string url = server.Url();
  const std::string out = dir.File("out.txt");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"download", url, "-o", out, "-m", "0.5"},
       "zeltourl: download failed: result 28: Timeout was reached: the call took longer than "
       "--max-time 0.5 seconds\n"},
      {{"-m1", "post", url, "-f", "-o", out},
       "zeltourl: post failed: result 28: Timeout was reached: the call took longer than "
       "--max-time 1 second\n"},
      {{"post", url, "-d", "a=1", "-o", out, "-m", "0.5"},
       "zeltourl: post failed: result 28: Timeout was reached: the call took longer than "
       "--max-time 0.5 seconds\n"},
      {{"post", url, "--max-time=0.3", "--connect-timeout", "5"},
       "zeltourl: post failed: result 28: Timeout was reached: the call took longer than "
       "--max-time 0.3 seconds\n"},
  };
  for (const Case& c : cases) {
    WriteFile(out, "/an/earlier/path");
    const CliRun run = Cli(c.args, {"", {"TMPDIR=" + dir.path()}});
    EXPECT_EQ(run.status, 28) << run.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Tree(dir.path()), std::vector<std::string>{"out.txt"});
    EXPECT_EQ(ReadFile(out), "/an/earlier/path");
  }
}

// --connect-timeout limits the connection only: a peer that never
// completes the handshake is given up, a slow answer on a connection is not.
TEST(CliSignalsTest, ConnectTimeoutGivesUpOnAConnectionThatIsNeverMade) {
  // A listener whose queue is full drops every further handshake.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), length), 0);
  // Full once the first connection waits to be accepted.
  pollfd queued{listener, POLLIN, 0};
  ASSERT_EQ(poll(&queued, 1, 5000), 1);
  const std::string port = std::to_string(ntohs(address.sin_port));
  TempDir dir;
  const CliRun stuck = Cli({"download", "http://127.0.0.1:" + port + "/", "-o", dir.File("out.txt"),
                            "--connect-timeout", "0.5"});
  EXPECT_EQ(stuck.status, 28) << stuck.err;
  EXPECT_EQ(stuck.err,
            "zeltourl: download failed: result 28: Timeout was reached: no connection to "
            "127.0.0.1 port " +
                port + " within --connect-timeout 0.5 seconds\n");
  EXPECT_EQ(dir.List(), std::vector<std::string>{});
  close(filler);
  close(listener);

  TestServer server;
  server.SetHandler(Slow(HttpReply(200, "slow\n"), std::chrono::milliseconds(800)));
  const CliRun slow =
      Cli({"post", server.Url(), "-o", dir.File("r"), "--connect-timeout", "0.2", "-m", "20"});
  EXPECT_EQ(slow.status, 0) << slow.err;
  EXPECT_EQ(ReadFile(dir.File("r")), "slow\n");
}

// A password given on the command line is blanked, as curl blanks it, so
// that the process list no longer shows it while the call runs.
TEST(CliSignalsTest, APasswordOnTheCommandLineLeavesTheProcessList) {
  TestServer proxy;
  TempDir dir;
  proxy.SetReply(Endless("x.bin"));
  const std::string port = std::to_string(proxy.port());
  const std::vector<std::vector<std::string>> forms = {
      {"-U", "user:pw-one"},          {"-Uuser:pw-one"},           {"--proxy-user=user:pw-one"},
      {"--proxy-password", "pw-one"}, {"--proxy-password=pw-one"},
  };
  std::vector<std::unique_ptr<Running>> runs;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    std::vector<std::string> args = {
        "post", "http://origin.invalid/", "-o", dir.File("r" + std::to_string(i)),
        "-x",   "127.0.0.1:" + port,      "-U", "user"};
    args.insert(args.end(), forms[i].begin(), forms[i].end());
    runs.push_back(std::make_unique<Running>(args));
  }
  // Every call is under way: its request has reached the proxy.
  ASSERT_TRUE(WaitFor([&] { return proxy.requests().size() == forms.size(); }));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::string command_line =
        ReadFile("/proc/" + std::to_string(runs[i]->pid()) + "/cmdline");
    EXPECT_EQ(command_line.find("pw-one"), std::string::npos) << i << command_line;
    EXPECT_NE(command_line.find("origin.invalid"), std::string::npos) << i;
  }
  for (const auto& run : runs) {
    kill(run->pid(), SIGTERM);
    const int status = run->Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  }
  for (const Request& request : proxy.requests()) {
    EXPECT_EQ(request.Header("proxy-authorization"),
              "Basic " + testing_support::Base64("user:pw-one"));
  }
}

}  // namespace
