// What the tool says on standard error: a failure's result and what it
// concerns, and what --verbose shows.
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
using cli_testing::Leftovers;
using cli_testing::RealPath;
using testing_support::HttpReply;
using testing_support::ReadFile;
using testing_support::Reply;
using testing_support::Request;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::WriteFile;

// Every failure exits with the operation's result code, as curl does, and
// names what failed.
TEST(CliMessagesTest, FailuresExitWithTheResultCodeAndNameWhatFailed) {
  TempDir dir;
  TestServer server;
  const std::string unused = std::to_string(testing_support::UnusedPort());
  const std::string refused = "http://127.0.0.1:" + unused;
  WriteFile(dir.File("doc.txt"), "document\n");
  mkdir(dir.File("folder").c_str(), 0700);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"post", "--url", refused, "--out", dir.File("r")},
       7,
       "zeltourl: post failed: result 7: Couldn't connect to server (127.0.0.1 port " + unused +
           ")\n"},
      {{"send", "--url", server.Url(), "--file", dir.File("doc.txt"), "--out", dir.File("r"),
        "--proxy", "127.0.0.1", "--proxy-port", unused},
       7,
       "zeltourl: send failed: result 7: Couldn't connect to server (proxy 127.0.0.1 port " +
           unused + ")\n"},
      {{"post", "--url", refused, "--out", dir.File("missing/r")},
       1,
       "zeltourl: post failed: result -1: cannot create the output file " + dir.File("missing/r") +
           ": No such file or directory\n"},
      {{"post", "--url", refused, "--out", dir.File("folder")},
       1,
       "zeltourl: post failed: result -1: cannot create the output file " + dir.File("folder") +
           ": Is a directory\n"},
      {{"upload", "--url", server.Url(), "--field", "f", "--file", dir.File("gone.txt"), "--out",
        dir.File("r")},
       26,
       "zeltourl: upload failed: result 26: Failed to open/read local data from file/application: "
       "cannot read the attachment " +
           dir.File("gone.txt") + ": No such file or directory\n"},
      {{"upload", "--url", server.Url(), "--field", "f", "--file", dir.File("doc.txt"), "--out",
        dir.File("doc.txt")},
       1,
       "zeltourl: upload failed: result -1: the attachment " + dir.File("doc.txt") +
           " is the output file\n"},
      {{"download", "--url", refused, "--out", dir.File("missing/out.txt")},
       1,
       "zeltourl: download failed: result -1: cannot create the output file " +
           dir.File("missing/out.txt") + ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    const CliRun run = Cli(c.args);
    EXPECT_EQ(run.status, c.status) << c.message;
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(ReadFile(dir.File("doc.txt")), "document\n");
  EXPECT_EQ(Leftovers(dir, {"doc.txt", "folder", "r"}), std::vector<std::string>{});
}

TEST(CliMessagesTest, AProxysRefusalSaysWhereItsPageIs) {
  TempDir dir;
  const std::string real = RealPath(dir.path());
  TestServer proxy;
  const Reply refusal =
      HttpReply(407, "<h1>credentials, please</h1>\n", {"Proxy-Authenticate: Basic realm=\"x\""});
  proxy.SetReply(refusal);
  const std::vector<std::string> via = {
      "--proxy", "127.0.0.1", "--proxy-port", std::to_string(proxy.port()), "--proxy-user", "u"};
  std::vector<std::string> args = {"download", "--url", "http://origin.invalid/", "--out",
                                   dir.File("out.txt")};
  args.insert(args.end(), via.begin(), via.end());
  const CliRun run = Cli(args, {"", {"ZELTOURL_PROXY_PASSWORD=wrong"}});
  EXPECT_EQ(run.status, 22);
  EXPECT_EQ(run.err, "zeltourl: the proxy answered 407 Scripted; its page is kept in " + real +
                         "/out.txt\n");
  EXPECT_EQ(ReadFile(dir.File("out.txt")), refusal.bytes);

  // A proxy that drops the connection after its page: the receive fails.
  Reply cut{"HTTP/1.1 407 Scripted\r\nContent-Length: 1000\r\n\r\n<h1>go away</h1>"};
  cut.hold = std::chrono::milliseconds(300);
  cut.reset = true;
  proxy.SetReply(cut);
  args[0] = "post";
  const CliRun dropped = Cli(args, {"", {"ZELTOURL_PROXY_PASSWORD=wrong"}});
  EXPECT_EQ(dropped.status, CURLE_RECV_ERROR) << dropped.err;
  EXPECT_EQ(dropped.err,
            "zeltourl: post failed: result 56: Failure when receiving data from the "
            "peer; the proxy may have refused the request, or the credentials; the proxy's page "
            "is in " +
                dir.File("out.txt") + "\n");
  EXPECT_EQ(ReadFile(dir.File("out.txt")), "<h1>go away</h1>");

  // A download's capture shows the proxy's status.
  args[0] = "download";
  const CliRun captured = Cli(args, {"", {"ZELTOURL_PROXY_PASSWORD=wrong"}});
  EXPECT_EQ(captured.status, CURLE_RECV_ERROR) << captured.err;
  EXPECT_EQ(captured.err,
            "zeltourl: download failed: result 56: Failure when receiving data from the peer; "
            "the proxy answered 407 Scripted; it may have refused the credentials; its page is "
            "kept in " +
                real + "/out.txt\n");
  EXPECT_EQ(ReadFile(dir.File("out.txt")),
            "HTTP/1.1 407 Scripted\r\nContent-Length: 1000\r\n\r\n<h1>go away</h1>");
}

TEST(CliMessagesTest, VerboseShowsTheTraceOnStandardErrorButNeverThePassword) {
  TestServer proxy;
  TempDir dir;
  proxy.SetReply(HttpReply(200, "x", {"Content-disposition: filename=f.bin"}));
  const std::string password = "pw-never-shown";
  const std::vector<std::string> args = {"download",
                                         "--url",
                                         "http://origin.invalid/v",
                                         "--out",
                                         dir.File("out.txt"),
                                         "--proxy",
                                         "127.0.0.1",
                                         "--proxy-port",
                                         std::to_string(proxy.port()),
                                         "--proxy-user",
                                         "u",
                                         "--proxy-password",
                                         password};
  std::vector<std::string> verbose = args;
  verbose.push_back("--verbose");
  const CliRun loud = Cli(verbose);
  EXPECT_EQ(loud.status, 0) << loud.err;
  if (ZELTOURL_TRACE) {
    EXPECT_NE(loud.err.find("QelUrlDownloadKT: URL :: http://origin.invalid/v"), std::string::npos)
        << loud.err;
    EXPECT_NE(loud.err.find("QelUrlDownloadKT: ProxyUser :: u"), std::string::npos) << loud.err;
  }
  EXPECT_EQ(loud.err.find(password), std::string::npos) << loud.err;
  unlink(dir.File("f.bin").c_str());
  const CliRun quiet = Cli(args);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

// --verbose shows, for every command, what is sent where and the result,
// with every password masked.
TEST(CliMessagesTest, VerboseShowsWhatEachCommandSendsWhereAndItsResult) {
  TestServer proxy;
  TempDir dir;
  WriteFile(dir.File("doc.txt"), "document\n");
  // A post names no file: --fail's download of it is still a success.
  proxy.SetHandler([](const Request& request) {
    return request.body == "p=1" ? HttpReply(200, "ok")
                                 : HttpReply(200, "ok", {"Content-disposition: filename=f.bin"});
  });
  const std::string port = std::to_string(proxy.port());
  const std::string url = "http://user:url-secret@origin.invalid/v";
  const std::string shown_url = "http://user:***@origin.invalid/v";
  const std::string via =
      ", through proxy 127.0.0.1 port " + port + ", as user u with a password\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // each a whole line of standard error
  };
  const std::vector<Case> cases = {
      {{"post", "--url", url, "--data", "a=1", "--out", dir.File("r")},
       {"* post: POST " + shown_url + via, "* application/x-www-form-urlencoded: 3 bytes\n",
        "* the reply goes into " + dir.File("r") + "\n", "* result 0: No error\n",
        "* the reply: 2 bytes\n"}},
      {{"post", "--url", url, "--fail", "--data", "p=1", "--out", dir.File("r")},
       {"* post: POST " + shown_url + via,
        "* the reply goes to " + dir.File("r") + ", sent as a download to read its status first\n",
        "* result 0: No error\n", "* the server answered 200 Scripted\n"}},
      {{"upload", "--url", url, "--data", "x=1", "--field", "f", "--file", dir.File("doc.txt"),
        "--out", dir.File("r")},
       {"* upload: POST " + shown_url + via,
        "* multipart/form-data: the text fields of --data (3 bytes), then the file part \"f\": " +
            dir.File("doc.txt") + ", 9 bytes\n",
        "* the reply goes into " + dir.File("r") + ", each LF stored as CR LF\n",
        "* result 0: No error\n"}},
      {{"send", "--url", url, "--file", dir.File("doc.txt"), "--out", dir.File("r")},
       {"* send: POST " + shown_url + via,
        "* multipart/form-data: the fields dest, mitt, prot, dataelez, tipoelez, tipomess and "
        "key, then the file part \"upload\": " +
            dir.File("doc.txt") + ", 9 bytes\n",
        "* result 0: No error\n"}},
      {{"download", "--url", url, "--data", "file=f.bin", "--out", dir.File("out.txt")},
       {"* download: POST " + shown_url + via, "* application/x-www-form-urlencoded: 10 bytes\n",
        "* result 0: No error\n", "* the server answered 200, naming f.bin\n",
        "* saved " + RealPath(dir.path()) + "/f.bin\n"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    for (const char* extra : {"--verbose", "--proxy", "127.0.0.1", "--proxy-port", port.c_str(),
                              "--proxy-user", "u", "--proxy-password", "proxy-secret"}) {
      args.push_back(extra);
    }
    const CliRun run = Cli(args);
    EXPECT_EQ(run.status, 0) << run.err;
    for (const std::string& line : c.lines) {
      EXPECT_NE(("\n" + run.err).find("\n" + line), std::string::npos) << line << run.err;
    }
    EXPECT_EQ(run.err.find("* result -"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("url-secret"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("proxy-secret"), std::string::npos) << run.err;
    unlink(dir.File("f.bin").c_str());
  }
}

}  // namespace

namespace {

// The library's trace on standard error is as syslog's LOG_PERROR copied
// it: the program's name and ": " before each message, a line end added to
// a message that has none and to no other, with or without a syslog daemon.
TEST(CliMessagesTest, VerboseShowsEachTraceMessageAsSyslogCopiedIt) {
  if (!ZELTOURL_TRACE) {
    GTEST_SKIP() << "built without the trace";
  }
  TestServer server;
  TempDir dir;
  WriteFile(dir.File("doc.txt"), "document\n");
  server.SetReply(HttpReply(200, "ok"));
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing_support::UnusedPort());
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // a whole stretch of standard error
  };
  const std::vector<Case> cases = {
      // Messages without a line end of their own.
      {{"upload", "-v", "--url", server.Url("/u"), "--data", "a=1", "--field", "f", "--file",
        dir.File("doc.txt"), "--out", dir.File("r")},
       "\nzeltourl: QelUrlPostDataAndFile: sUrl: " + server.Url("/u") +
           "\nzeltourl: QelUrlPostDataAndFile: sParameters: a=1\n"},
      // A message with one line end, then one that ends in an empty line.
      {{"download", "-v", "--url", refused + "/d", "--out", dir.File("out.txt")},
       "\nzeltourl: QelUrlDownloadKT: ProxyUser :: \nzeltourl: QelUrlDownloadKT: " + refused +
           "/d: "},
      {{"download", "-v", "--url", refused + "/d", "--out", dir.File("out.txt")},
       "Couldn't connect to server\n\n* result 7: "},
  };
  for (const Case& c : cases) {
    const CliRun run = Cli(c.args);
    EXPECT_NE(run.err.find(c.shown), std::string::npos) << c.shown << "\n" << run.err;
  }
}

}  // namespace

namespace {

// Runs the rest of its arguments as a command in a mount namespace where a
// tmpfs lies over /dev and a socket at /dev/log takes syslog's datagrams,
// as a syslog daemon would; writes them to the file of its first argument,
// each followed by a NUL, and exits with the command's status; 77 when the
// namespace can't be made. Everything it waits for has a limit.
constexpr char kSyslogListener[] = R"(import socket, subprocess, sys, threading
try:
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/dev"], check=True)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind("/dev/log")
except Exception as error:
    print(error, file=sys.stderr)
    sys.exit(77)
listener.settimeout(60)
received = []
def receive():
    try:
        while True:
            message = listener.recv(1 << 20)
            if message == b"":
                break
            received.append(message)
    except socket.timeout:
        pass
reader = threading.Thread(target=receive)
reader.start()
status = subprocess.run(sys.argv[2:], timeout=60).returncode
socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b"", "/dev/log")
reader.join()
with open(sys.argv[1], "wb") as out:
    out.write(b"".join(message + b"\0" for message in received))
sys.exit(status)
)";

std::vector<std::string> SplitAtNul(const std::string& text) {
  std::vector<std::string> parts;
  for (std::size_t at = 0, end = 0; (end = text.find('\0', at)) != std::string::npos;
       at = end + 1) {
    parts.push_back(text.substr(at, end - at));
  }
  return parts;
}

// Where a syslog daemon listens, every message of the trace reaches it as
// it did, at LOG_USER | LOG_DEBUG under the program's name, with --verbose
// as without; --verbose shows the same messages on standard error too.
TEST(CliMessagesTest, WhereASyslogDaemonListensEveryTraceMessageReachesIt) {
  if (!ZELTOURL_TRACE) {
    GTEST_SKIP() << "built without the trace";
  }
  if (geteuid() != 0) {
    GTEST_SKIP() << "a mount namespace of the test's own needs root";
  }
  TestServer server;
  TempDir dir;
  server.SetReply(HttpReply(200, "file\n", {"Content-disposition: filename=f.bin"}));
  WriteFile(dir.File("listener.py"), kSyslogListener);
  ASSERT_EQ(mkdir(dir.File("got").c_str(), 0700), 0);
  std::size_t quiet_count = 0;
  for (const bool verbose : {false, true}) {
    std::string command = "unshare --mount --propagation private python3 '" +
                          dir.File("listener.py") + "' '" + dir.File("datagrams") +
                          "' " ZELTOURL_CLI " download --overwrite --url '" + server.Url() +
                          "' --output-dir '" + dir.File("got") + "'" + (verbose ? " -v" : "") +
                          " >'" + dir.File("out") + "' 2>'" + dir.File("err") + "' </dev/null";
    const int status = cli_testing::ExitOf(std::system(command.c_str()));
    const std::string err = ReadFile(dir.File("err"));
    ASSERT_NE(status, 77) << err;
    ASSERT_EQ(status, 0) << err;
    EXPECT_EQ(ReadFile(dir.File("got/f.bin")), "file\n");
    const std::vector<std::string> datagrams = SplitAtNul(ReadFile(dir.File("datagrams")));
    ASSERT_GE(datagrams.size(), 10u) << err;
    // <15>, the time as "Mmm dd hh:mm:ss", a space, the name and the message.
    std::string shown;
    for (const std::string& datagram : datagrams) {
      ASSERT_GT(datagram.size(), 20u) << datagram;
      EXPECT_EQ(datagram.substr(0, 4), "<15>") << datagram;
      const std::string named = datagram.substr(20);
      EXPECT_EQ(named.rfind("zeltourl: QelUrlDownloadKT: ", 0), 0u) << datagram;
      shown += named + (named.back() == '\n' ? "" : "\n");
    }
    EXPECT_EQ(datagrams[0].substr(20), "zeltourl: QelUrlDownloadKT: URL :: " + server.Url() + "\n");
    if (verbose) {
      EXPECT_EQ(datagrams.size(), quiet_count);
      EXPECT_NE(err.find("\n" + shown + "* result 0: No error\n"), std::string::npos)
          << shown << "\n"
          << err;
    } else {
      quiet_count = datagrams.size();
      EXPECT_EQ(err, "");
    }
  }
}

}  // namespace
