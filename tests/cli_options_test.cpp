// The command line read into options: values, usage errors, ports and the
// reading of --data files.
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
using cli_testing::ExitOf;
using cli_testing::Place;
using testing_support::Exists;
using testing_support::HttpReply;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::TestServer;

TEST(CliOptionsTest, OptionsTakeTheirValueAfterAnEqualsSignAndThePasswordFromTheEnvironment) {
  TestServer proxy;
  TempDir dir;
  proxy.SetReply(HttpReply(200, "via\n"));
  const std::string port = std::to_string(proxy.port());
  const std::vector<std::pair<std::vector<std::string>, Place>> runs = {
      {{"post", "--url=http://origin.invalid/a=b", "--data=x=1&y=2", "--out=" + dir.File("r"),
        "--proxy=127.0.0.1", "--proxy-port=" + port, "--proxy-user=u", "--proxy-password=p"},
       {}},
      {{"post", "--url", "http://origin.invalid/a=b", "--data", "x=1&y=2", "--out", dir.File("r"),
        "--proxy", "127.0.0.1", "--proxy-port", port, "--proxy-user", "u"},
       {"", {"ZELTOURL_PROXY_PASSWORD=p"}}},
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const CliRun run = Cli(runs[i].first, runs[i].second);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(ReadFile(dir.File("r")), "via\n");
    ASSERT_EQ(proxy.requests().size(), i + 1);
    EXPECT_EQ(proxy.requests()[i].target, "http://origin.invalid/a=b");
    EXPECT_EQ(proxy.requests()[i].body, "x=1&y=2");
    EXPECT_EQ(proxy.requests()[i].Header("proxy-authorization"), "Basic dTpw");
  }
}

// A usage error exits 2, names the option, and points at the help of the
// command it was given to.
TEST(CliOptionsTest, UsageErrorsExitWithTwoAndNameTheOption) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the first line; "" for the usage on standard error
  };
  const std::string post = "\nTry 'zeltourl post --help'.\n";
  const std::string download = "\nTry 'zeltourl download --help'.\n";
  const std::string top = "\nTry 'zeltourl --help'.\n";
  const std::vector<Case> cases = {
      {{}, ""},
      {{"nonsense"}, "zeltourl: nonsense: unknown command" + top},
      {{"help", "nonsense"}, "zeltourl: nonsense: unknown command" + top},
      {{"post", "--out", "x"},
       "zeltourl: no URL given: post needs one, as an argument or with --url URL" + post},
      {{"post", "--url", "http://h/", "--out", "x", "--bogus", "1"},
       "zeltourl: --bogus: unknown option" + post},
      {{"post", "http://h/", "-Z"}, "zeltourl: -Z: unknown option" + post},
      {{"post", "--url", "http://h/", "--out", "x", "--proxy-port", "12ab"},
       "zeltourl: --proxy-port: not a port number (0 to 65535): 12ab" + post},
      {{"post", "--url", "http://h/", "--out", "x", "--proxy-port", "65536"},
       "zeltourl: --proxy-port: not a port number (0 to 65535): 65536" + post},
      {{"post", "--url", "http://h/", "--out", "x", "--proxy-port=-1"},
       "zeltourl: --proxy-port: not a port number (0 to 65535): -1" + post},
      {{"post", "--url", "http://h/", "--out", "x", "--proxy-port", ""},
       "zeltourl: --proxy-port: not a port number (0 to 65535): " + post},
      {{"post", "--url", "http://h/", "--out", "x", "--verbose=yes"},
       "zeltourl: --verbose: takes no value" + post},
      {{"post", "--url", "http://h/", "--out", "x", "--overwrite"},
       "zeltourl: --overwrite: not an option of post" + post},
      {{"download", "--url", "http://h/", "--out", "x", "--fail"},
       "zeltourl: --fail: not an option of download" + download},
      {{"upload", "http://h/", "--field", "f", "--file", "a", "-o", "r", "-f"},
       "zeltourl: -f: not an option of upload\nTry 'zeltourl upload --help'.\n"},
      {{"post", "--url"}, "zeltourl: --url: needs a value, --url URL" + post},
      {{"post", "http://h/", "-m"}, "zeltourl: -m: needs a value, -m SECONDS" + post},
      {{"post", "http://h/", "-m", "-1"},
       "zeltourl: --max-time: not a number of seconds: -1" + post},
      {{"post", "http://h/", "--connect-timeout", "soon"},
       "zeltourl: --connect-timeout: not a number of seconds: soon" + post},
      {{"post", "http://a/", "http://b/"}, "zeltourl: more than one URL given" + post},
      {{"post", "http://a/", "--url", "http://b/"},
       "zeltourl: the URL is given twice, as an argument and with --url" + post},
      {{"--out", "x", "post", "http://h/"}, "zeltourl: --out: give it after the command" + top},
      {{"download", "http://h/"},
       "zeltourl: --out: missing; download needs --out FILE or --output-dir DIR" + download},
      {{"download", "http://h/", "-o", "-", "--output-dir", "."},
       "zeltourl: --output-dir: not with --out -, which writes the file to standard output" +
           download},
      {{"upload", "http://h/", "--file", "a", "--out", "r"},
       "zeltourl: --field: missing; upload needs --field NAME\nTry 'zeltourl upload --help'.\n"},
  };
  for (const Case& c : cases) {
    const CliRun run = Cli(c.args);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_EQ(run.out, "");
    if (c.message.empty()) {
      EXPECT_EQ(run.err.rfind("usage: zeltourl ", 0), 0U) << run.err;
    } else {
      EXPECT_EQ(run.err, c.message);
    }
  }
}

TEST(CliOptionsTest, APortIsFromZeroTo65535) {
  TempDir dir;
  const std::string unused = std::to_string(testing_support::UnusedPort());
  // 0 is no port given: the one in the proxy's name counts.
  const std::vector<std::pair<std::vector<std::string>, std::string>> accepted = {
      {{"--proxy", "127.0.0.1:" + unused, "--proxy-port", "0"}, unused},
      {{"--proxy", "127.0.0.1", "--proxy-port", "65535"}, "65535"},
  };
  for (const auto& [proxy, port] : accepted) {
    std::vector<std::string> args = {"post", "--url", "http://origin.invalid/", "--out",
                                     dir.File("r")};
    args.insert(args.end(), proxy.begin(), proxy.end());
    const CliRun run = Cli(args);
    EXPECT_EQ(run.status, CURLE_COULDNT_CONNECT) << port;
    EXPECT_EQ(run.err,
              "zeltourl: post failed: result 7: Couldn't connect to server (proxy "
              "127.0.0.1 port " +
                  port + ")\n");
  }
  const CliRun run = Cli({"post", "--url", "http://h/", "--out", "x", "--proxy-port", "70000"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "zeltourl: --proxy-port: not a port number (0 to 65535): 70000\n"
            "Try 'zeltourl post --help'.\n");
}

TEST(CliOptionsTest, ReadingTheDataKeepsToMaxTime) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open and never written: the tool's read waits for ever.
  const int held = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  for (const std::string option : {"--data=@", "--data-urlencode=n@"}) {
    cli_testing::Running run(
        {"post", "http://127.0.0.1:1/", option + fifo, "-m", "0.3", "-o", dir.File("r")});
    const int status = run.Wait();
    EXPECT_EQ(ExitOf(status), 28) << option << " " << status << run.err();
    EXPECT_NE(run.err().find("Timeout was reached: reading"), std::string::npos) << run.err();
  }
  close(held);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(ZELTOURL_UNDER_ASAN)
TEST(CliOptionsTest, DataLargerThanMemoryIsOutOfMemoryNotAnAbort) {
  TempDir dir;
  for (const std::string option : {"--data=@", "--data-urlencode=n@"}) {
    cli_testing::Running run(
        {"post", "http://127.0.0.1:1/", option + "/dev/zero", "-o", dir.File("r")},
        cli_testing::Inherited{{}, 0, {}, 768LL << 20});
    const int status = run.Wait();
    EXPECT_EQ(ExitOf(status), 27) << option << " " << status << run.err();
    EXPECT_NE(run.err().find("out of memory reading /dev/zero"), std::string::npos) << run.err();
    EXPECT_FALSE(Exists(dir.File("r")));
  }
}
#endif

}  // namespace
