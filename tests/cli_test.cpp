// The command-line host as a user runs it.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
using cli_testing::HelpOption;
using cli_testing::HelpOptions;
using cli_testing::Leftovers;
using cli_testing::OnTerminal;
using cli_testing::Place;
using cli_testing::RealPath;
using cli_testing::TerminalRun;
using cli_testing::Tree;
using testing_support::Exists;
using testing_support::HttpReply;
using testing_support::ReadFile;
using testing_support::Reply;
using testing_support::Request;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::WriteFile;

// A reply that comes after `delay`, so that the transfer lasts that long.
TestServer::Handler Slow(Reply reply, std::chrono::milliseconds delay) {
  return [reply, delay](const Request&) {
    std::this_thread::sleep_for(delay);
    return reply;
  };
}

TEST(CliTest, PostStoresTheReplyAndPrintsNothing) {
  TestServer server;
  TempDir dir;
  server.SetReply(HttpReply(200, "ok\n"));
  const CliRun run =
      Cli({"post", "--url", server.Url("/p"), "--data", "a=1", "--out", dir.File("reply")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(ReadFile(dir.File("reply")), "ok\n");
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0].body, "a=1");
}

TEST(CliTest, PostGoesThroughTheProxyOptions) {
  TestServer proxy;
  TempDir dir;
  const CliRun run = Cli({"post", "--url", "http://origin.invalid/", "--out", dir.File("reply"),
                          "--proxy", "127.0.0.1", "--proxy-port", std::to_string(proxy.port()),
                          "--proxy-user", "u", "--proxy-password", "p"});
  EXPECT_EQ(run.status, 0) << run.output;
  ASSERT_EQ(proxy.requests().size(), 1U);
  EXPECT_EQ(proxy.requests()[0].Header("proxy-authorization"), "Basic dTpw");
}

TEST(CliTest, OptionsTakeTheirValueAfterAnEqualsSignAndThePasswordFromTheEnvironment) {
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

// Every failure exits with the operation's result code, as curl does, and
// names what failed.
TEST(CliTest, FailuresExitWithTheResultCodeAndNameWhatFailed) {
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

TEST(CliTest, VersionNamesTheLoadedLibraryAndLibcurl) {
  for (const char* option : {"--version", "-V"}) {
    const CliRun run = Cli({option});
    EXPECT_EQ(run.status, 0);
    const std::string library_line = "\nlibrary: ";
    const std::size_t library = run.out.find(library_line);
    ASSERT_NE(library, std::string::npos) << run.out;
    const std::size_t path = library + library_line.size();
    const std::string loaded = run.out.substr(path, run.out.find('\n', path) - path);
    EXPECT_NE(loaded.find("/libZELTOurl.so."), std::string::npos) << loaded;
    EXPECT_TRUE(Exists(loaded)) << loaded;
    EXPECT_EQ(run.out, std::string("zeltourl ") + ZELTOURL_VERSION + "\nlibrary: " + loaded +
                           "\nlibcurl: " + curl_version() + "\n");
  }
}

// A usage error exits 2, names the option, and points at the help of the
// command it was given to.
TEST(CliTest, UsageErrorsExitWithTwoAndNameTheOption) {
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

TEST(CliTest, APortIsFromZeroTo65535) {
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

TEST(CliTest, UploadAndSendPostTheirParts) {
  TestServer server;
  TempDir dir;
  WriteFile(dir.File("doc.txt"), "document\n");
  server.SetReply(HttpReply(200, "a\nb"));
  const std::vector<std::vector<std::string>> runs = {
      {"upload", "--url", server.Url(), "--data", "x=1&y=2", "--field", "doc", "--file",
       dir.File("doc.txt"), "--out", dir.File("reply")},
      {"send",
       "--url",
       server.Url(),
       "--dest",
       "D",
       "--mitt",
       "M",
       "--prot",
       "P",
       "--dataelez",
       "DE",
       "--tipoelez",
       "TE",
       "--tipomess",
       "TM",
       "--key",
       "K",
       "--file",
       dir.File("doc.txt"),
       "--out",
       dir.File("reply")},
  };
  const std::vector<std::vector<std::string>> expected_fields = {
      {"name=\"x\"\r\n\r\n1\r\n", "name=\"y\"\r\n\r\n2\r\n", "name=\"doc\"; filename=\"doc.txt\""},
      {"name=\"dest\"\r\n\r\nD\r\n", "name=\"tipomess\"\r\n\r\nTM\r\n", "name=\"key\"\r\n\r\nK\r\n",
       "name=\"upload\"; filename=\"doc.txt\""},
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const CliRun run = Cli(runs[i]);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(ReadFile(dir.File("reply")), "a\r\nb");
    ASSERT_EQ(server.requests().size(), i + 1);
    for (const std::string& field : expected_fields[i]) {
      EXPECT_NE(server.requests()[i].body.find(field), std::string::npos) << field;
    }
  }
}

TEST(CliTest, OutDashWritesTheReplyToStandardOutputAndKeepsNoFile) {
  TestServer server;
  TempDir dir;
  WriteFile(dir.File("doc.txt"), "document\n");
  const std::string bytes = testing_support::AllByteValues();
  server.SetReply(HttpReply(200, bytes, {"Content-disposition: filename=report.pdf"}));
  const Place place{dir.path(), {"TMPDIR=" + dir.path()}};
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  std::string text_mode;  // the multipart replies store each LF as CR LF
  for (const char c : bytes) {
    text_mode += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  const std::vector<Case> cases = {
      {{"post", "--url", server.Url(), "--out", "-"}, bytes},
      {{"post", "--fail", "--url", server.Url(), "--out", "-"}, bytes},
      {{"upload", "--url", server.Url(), "--field", "f", "--file", "doc.txt", "--out", "-"},
       text_mode},
      {{"download", "--url", server.Url(), "--out", "-"}, bytes},
  };
  for (const Case& c : cases) {
    const CliRun run = Cli(c.args, place);
    EXPECT_EQ(run.status, 0) << c.args[0] << run.err;
    EXPECT_EQ(run.out, c.out) << c.args[0];
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(dir.List(), std::vector<std::string>{"doc.txt"}) << c.args[0];
  }
  server.SetReply(HttpReply(404, "gone"));
  const CliRun missing = Cli({"download", "--url", server.Url(), "--out", "-"}, place);
  EXPECT_EQ(missing.status, 22);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "zeltourl: server answered 404 Scripted\n");
  EXPECT_EQ(dir.List(), std::vector<std::string>{"doc.txt"});
}

TEST(CliTest, DownloadPrintsTheAbsolutePathOfTheDownloadedFile) {
  TestServer server;
  TempDir dir;
  const std::string real = RealPath(dir.path());
  server.SetReply(HttpReply(200, "pdf bytes", {"Content-disposition: filename=report.pdf"}));
  const CliRun run = Cli({"download", "--url", server.Url(), "--data", "file=report.pdf", "--out",
                          dir.File("out.txt")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, real + "/report.pdf\n");
  EXPECT_EQ(ReadFile(dir.File("report.pdf")), "pdf bytes");
  EXPECT_EQ(ReadFile(dir.File("out.txt")), real + "/report.pdf");
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0].body, "file=report.pdf");

  // A relative --out: the path printed and kept is absolute all the same.
  mkdir(dir.File("sub").c_str(), 0700);
  for (const char* out : {"out.txt", "./sub/../sub/out.txt"}) {
    const std::string folder = std::string(out) == "out.txt" ? dir.File("sub") : dir.path();
    const std::string expected = RealPath(dir.File("sub")) + "/report.pdf";
    const CliRun relative = Cli({"download", "--url", server.Url(), "--out", out}, {folder, {}});
    EXPECT_EQ(relative.status, 0) << out << relative.err;
    EXPECT_EQ(relative.output, expected + "\n") << out;
    EXPECT_EQ(ReadFile(dir.File("sub/out.txt")), expected) << out;
    unlink(dir.File("sub/report.pdf").c_str());
  }
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"out.txt", "report.pdf", "sub"}));

  server.SetReply(HttpReply(200, "no name"));
  const CliRun unnamed = Cli({"download", "--url", server.Url(), "--out", dir.File("out.txt")});
  EXPECT_EQ(unnamed.status, 1);
  EXPECT_EQ(unnamed.output,
            "zeltourl: download failed: result -1: the reply named no file to "
            "save; the reply is kept in " +
                real +
                "/out.txt\n"
                "zeltourl: download sends a POST, with --data as its body, and saves the reply's "
                "body under the name that its header line Content-disposition: filename=NAME "
                "gives; this reply has no such line\n");
  EXPECT_EQ(ReadFile(dir.File("out.txt")), HttpReply(200, "no name").bytes);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"out.txt", "report.pdf", "sub"}));
}

// The path a download saved is told from a capture by the tool's own
// folder, whatever --out's folder is called.
TEST(CliTest, DownloadIntoAFolderNamedLikeAStatusLine) {
  TestServer server;
  TempDir dir;
  mkdir(dir.File("HTTP").c_str(), 0700);
  server.SetReply(HttpReply(200, "pdf", {"Content-disposition: filename=report.pdf"}));
  const CliRun run =
      Cli({"download", "--url", server.Url(), "--out", "HTTP/out.txt"}, {dir.path(), {}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, RealPath(dir.File("HTTP")) + "/report.pdf\n");
  EXPECT_EQ(ReadFile(dir.File("HTTP/report.pdf")), "pdf");
}

TEST(CliTest, ANon200DownloadKeepsTheReplyAndExits22) {
  TestServer server;
  TempDir dir;
  const std::string real = RealPath(dir.path());
  const Reply missing = HttpReply(404, "no such file\n", {"Content-disposition: filename=x.bin"});
  server.SetReply(missing);
  for (const bool overwrite : {false, true}) {
    std::vector<std::string> args = {"download", "--url", server.Url(), "--out",
                                     dir.File("out.txt")};
    if (overwrite) {
      args.push_back("--overwrite");
    }
    const CliRun run = Cli(args);
    EXPECT_EQ(run.status, 22) << overwrite;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "zeltourl: server answered 404 Scripted; the reply is kept in " + real +
                           "/out.txt\n");
    EXPECT_EQ(ReadFile(dir.File("out.txt")), missing.bytes);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"out.txt"});
  }

  // An interim reply comes before the final one.
  server.SetReply(Reply{"HTTP/1.1 100 Continue\r\n\r\n" + HttpReply(503, "busy").bytes});
  const CliRun busy = Cli({"download", "--url", server.Url(), "--out", dir.File("out.txt")});
  EXPECT_EQ(busy.status, 22);
  EXPECT_EQ(busy.err,
            "zeltourl: server answered 503 Scripted; the reply is kept in " + real + "/out.txt\n");
}

TEST(CliTest, DownloadRefusesToReplaceAFileUnlessTold) {
  TestServer server;
  TempDir dir;
  const std::string real = RealPath(dir.path());
  server.SetReply(HttpReply(200, "new bytes", {"Content-disposition: filename=.bashrc"}));
  WriteFile(dir.File(".bashrc"), "the user's own\n");
  WriteFile(dir.File("target"), "a link's target\n");
  symlink("target", dir.File("link").c_str());
  const std::vector<std::string> own = {".bashrc", "link", "target"};

  for (const char* name : {".bashrc", "link"}) {
    server.SetReply(
        HttpReply(200, "new bytes", {std::string("Content-disposition: filename=") + name}));
    const CliRun run = Cli({"download", "--url", server.Url(), "--out", dir.File("out.txt")});
    EXPECT_EQ(run.status, 23) << name;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "zeltourl: not replacing " + real + "/" + name +
                           ", which exists already (the server named it; --overwrite replaces "
                           "it)\n");
    EXPECT_EQ(ReadFile(dir.File("out.txt")), "");
    EXPECT_EQ(Leftovers(dir, own), std::vector<std::string>{"out.txt"}) << name;
  }
  EXPECT_EQ(ReadFile(dir.File(".bashrc")), "the user's own\n");
  EXPECT_EQ(ReadFile(dir.File("link")), "a link's target\n");

  server.SetReply(HttpReply(200, "new bytes", {"Content-disposition: filename=.bashrc"}));
  const CliRun replaced =
      Cli({"download", "--url", server.Url(), "--out", dir.File("out.txt"), "--overwrite"});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(replaced.output, real + "/.bashrc\n");
  EXPECT_EQ(ReadFile(dir.File(".bashrc")), "new bytes");
  EXPECT_EQ(ReadFile(dir.File("out.txt")), real + "/.bashrc");
  EXPECT_EQ(Leftovers(dir, own), std::vector<std::string>{"out.txt"});
}

// Without --overwrite an existing file is never replaced, also when the
// path that leads to it is --out itself, or a link at --out.
TEST(CliTest, DownloadNeverReplacesTheOutputFileTheServerNames) {
  TestServer server;
  TempDir dir;
  const std::string real = RealPath(dir.path());
  WriteFile(dir.File("x.bin"), "the good file\n");
  WriteFile(dir.File("target"), "a link's target\n");
  symlink("target", dir.File("link").c_str());
  for (const char* name : {"x.bin", "link"}) {
    server.SetReply(
        HttpReply(200, "raw reply", {std::string("Content-disposition: filename=") + name}));
    const CliRun run = Cli({"download", "--url", server.Url(), "--out", dir.File(name)});
    EXPECT_EQ(run.status, 23) << name << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "zeltourl: not replacing " + real + "/" + name +
                           ", which exists already (the server named the output file itself)\n");
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"link", "target", "x.bin"})) << name;
  }
  EXPECT_EQ(ReadFile(dir.File("x.bin")), "the good file\n");
  EXPECT_EQ(ReadFile(dir.File("target")), "a link's target\n");
  struct stat info {};
  ASSERT_EQ(lstat(dir.File("link").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));

  // Where nothing is there yet, the server can't name --out: the reply is kept.
  server.SetReply(HttpReply(200, "raw reply", {"Content-disposition: filename=new.bin"}));
  const CliRun fresh = Cli({"download", "--url", server.Url(), "--out", dir.File("new.bin")});
  EXPECT_EQ(fresh.status, 1);
  EXPECT_EQ(fresh.err,
            "zeltourl: download failed: result -1: cannot save the file the server named, "
            "new.bin; the reply is kept in " +
                real + "/new.bin\n");
  EXPECT_EQ(ReadFile(dir.File("new.bin")),
            HttpReply(200, "raw reply", {"Content-disposition: filename=new.bin"}).bytes);
}

// A body that arrived whole but could be neither saved nor put back (here
// a name too long to create, and then a file-size limit) is the only
// complete copy: the library keeps it, and the tool moves it out of its
// folder before removing that.
TEST(CliTest, AWholeBodyTheLibraryKeepsOutlivesTheToolsFolder) {
  TestServer server;
  TempDir dir;
  const std::string real = RealPath(dir.path());
  const std::string name(300, 'n');
  const std::string body(6000, 'b');
  server.SetReply(HttpReply(200, body, {"Content-disposition: filename=" + name}));
  cli_testing::Running run({"download", "--url", server.Url(), "--out", dir.File("out.txt")},
                           cli_testing::Inherited{{}, 6100, {}, 0});
  const int status = run.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << run.err();
  const std::vector<std::string> names = dir.List();
  ASSERT_EQ(names.size(), 2U) << run.err();
  const std::string& kept = names[0];
  EXPECT_EQ(kept.rfind(".zeltourl-", 0), 0U) << kept;
  EXPECT_EQ(names[1], "out.txt");
  EXPECT_EQ(ReadFile(dir.File(kept)), body);
  EXPECT_EQ(run.err(),
            "zeltourl: download failed: result -1: cannot save the file the server "
            "named, " +
                name + "; the reply is kept in " + real + "/out.txt; its whole body is kept in " +
                real + "/" + kept + "\n");
}

// --out holds the path of the file saved by this run, or what arrived of
// this run's reply: never the path an earlier run saved.
TEST(CliTest, AFailedDownloadLeavesNoOldPathInOut) {
  TestServer server;
  TempDir dir;
  const std::string real = RealPath(dir.path());
  const std::string unused = std::to_string(testing_support::UnusedPort());
  server.SetReply(HttpReply(200, "pdf", {"Content-disposition: filename=report.pdf"}));
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      // report.pdf exists now
      {{"download", "--url", server.Url(), "--out", dir.File("out.txt")}, 23},
      {{"download", "--url", "http://127.0.0.1:" + unused + "/", "--out", dir.File("out.txt")}, 7},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Cli({"download", "--url", server.Url(), "--out", dir.File("out.txt"), "--overwrite"})
                  .status,
              0);
    ASSERT_EQ(ReadFile(dir.File("out.txt")), real + "/report.pdf");
    const CliRun run = Cli(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(ReadFile(dir.File("out.txt")), "") << c.status;
    EXPECT_EQ(ReadFile(dir.File("report.pdf")), "pdf");
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"out.txt", "report.pdf"}));
  }
}

TEST(CliTest, DownloadWritesThroughALinkAtTheOutputFile) {
  TestServer server;
  TempDir dir;
  const std::string real = RealPath(dir.path());
  WriteFile(dir.File("real-out"), "before\n");
  chmod(dir.File("real-out").c_str(), 0640);
  symlink("real-out", dir.File("out.txt").c_str());
  server.SetReply(HttpReply(404, "gone"));
  EXPECT_EQ(Cli({"download", "--url", server.Url(), "--out", dir.File("out.txt")}).status, 22);
  EXPECT_EQ(ReadFile(dir.File("real-out")), HttpReply(404, "gone").bytes);
  server.SetReply(HttpReply(200, "saved", {"Content-disposition: filename=f.bin"}));
  EXPECT_EQ(Cli({"download", "--url", server.Url(), "--out", dir.File("out.txt")}).status, 0);
  EXPECT_EQ(ReadFile(dir.File("real-out")), real + "/f.bin");
  struct stat info {};
  ASSERT_EQ(lstat(dir.File("out.txt").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  ASSERT_EQ(stat(dir.File("real-out").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640U);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"f.bin", "out.txt", "real-out"}));
}

// As curl --fail: a status of 400 or above fails, every other is the reply.
TEST(CliTest, PostFailExits22From400On) {
  TestServer server;
  TempDir dir;
  struct Case {
    Reply reply;
    int status;
    std::string err;
    std::string out;  // the output file afterwards; "-" when it must not exist
  };
  const std::vector<Case> cases = {
      {HttpReply(500, "broken\n"), 22, "zeltourl: server answered 500 Scripted\n", "-"},
      {HttpReply(404, "gone\n"), 22, "zeltourl: server answered 404 Scripted\n", "-"},
      {HttpReply(400, "bad\n"), 22, "zeltourl: server answered 400 Scripted\n", "-"},
      {HttpReply(200, "fine\n"), 0, "", "fine\n"},
      {HttpReply(201, "created\n"), 0, "", "created\n"},
      {HttpReply(204, ""), 0, "", ""},
      {HttpReply(302, "moved\n", {"Location: /elsewhere"}), 0, "", "moved\n"},
      {HttpReply(399, "odd\n"), 0, "", "odd\n"},
      {HttpReply(200, "named\n", {"Content-disposition: filename=reply"}), 0, "", "named\n"},
      {HttpReply(200, "named\n", {"Content-disposition: filename=other"}), 0, "", "named\n"},
      {Reply{"HTTP/1.1 100 Continue\r\n\r\n" + HttpReply(200, "after interim\n").bytes}, 0, "",
       "after interim\n"},
      {HttpReply(407, "who?\n"), 22, "zeltourl: the proxy answered 407 Scripted\n", "-"},
  };
  for (const Case& c : cases) {
    unlink(dir.File("r").c_str());
    server.SetReply(c.reply);
    const CliRun run =
        Cli({"post", "--url", server.Url(), "--data", "a=1", "--out", dir.File("r"), "--fail"});
    EXPECT_EQ(run.status, c.status) << c.reply.bytes;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    if (c.out == "-") {
      EXPECT_FALSE(Exists(dir.File("r")));
    } else {
      EXPECT_EQ(ReadFile(dir.File("r")), c.out);
    }
    EXPECT_EQ(Leftovers(dir, {"r"}), std::vector<std::string>{}) << c.reply.bytes;
  }
  // The request is the post's own.
  for (const Request& request : server.requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, "a=1");
    EXPECT_EQ(request.Header("content-type"), "application/x-www-form-urlencoded");
  }
  // Without --fail a post stores any reply and succeeds.
  server.SetReply(HttpReply(500, "broken\n"));
  EXPECT_EQ(Cli({"post", "--url", server.Url(), "--out", dir.File("r")}).status, 0);
  EXPECT_EQ(ReadFile(dir.File("r")), "broken\n");
}

TEST(CliTest, AProxysRefusalSaysWhereItsPageIs) {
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

TEST(CliTest, VerboseShowsTheTraceOnStandardErrorButNeverThePassword) {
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
TEST(CliTest, VerboseShowsWhatEachCommandSendsWhereAndItsResult) {
  TestServer proxy;
  TempDir dir;
  WriteFile(dir.File("doc.txt"), "document\n");
  proxy.SetReply(HttpReply(200, "ok", {"Content-disposition: filename=f.bin"}));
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
    EXPECT_EQ(run.err.find("url-secret"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("proxy-secret"), std::string::npos) << run.err;
    unlink(dir.File("f.bin").c_str());
  }
}

// ---- a terminal on standard error

// The amount the last progress line shows, in MiB; 0 without one.
double LastProgressBytes(const std::string& screen) {
  const std::string start = "\rzeltourl: ";
  const std::size_t last = screen.rfind(start);
  if (last == std::string::npos) {
    return 0;
  }
  char* unit = nullptr;
  const double amount = std::strtod(screen.c_str() + last + start.size(), &unit);
  const std::string name = std::string(unit).substr(0, 4);
  return name == " MiB" ? amount : name == " KiB" ? amount / 1024 : amount / 1024 / 1024;
}

// The least a line can show for `bytes`, in MiB: KiB come with one decimal.
double Shown(double bytes) { return (bytes / 1024 - 0.05) / 1024; }

TEST(CliTest, ALongTransferShowsItsProgressOnATerminalOnly) {
  TestServer server;
  TempDir dir;
  const std::string body(300000, 'b');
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
  EXPECT_EQ(ReadFile(dir.File("big.bin")), body);

  // --silent: none on a terminal either; and none where standard error is
  // not a terminal.
  std::vector<std::string> silent = args;
  silent.push_back("--silent");
  silent.push_back("--overwrite");
  const TerminalRun quiet = OnTerminal(silent);
  EXPECT_EQ(quiet.status, 0) << quiet.screen;
  EXPECT_EQ(quiet.screen.find("received"), std::string::npos) << quiet.screen;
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
    thread_ = std::thread([this, head, body, pause] { Serve(head, body, pause); });
  }
  ~PausingServer() {
    thread_.join();
    close(listener_);
  }
  PausingServer(const PausingServer&) = delete;
  PausingServer& operator=(const PausingServer&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void Serve(const std::string& head, const std::string& body, std::chrono::milliseconds pause) {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, 10000) != 1) {
      return;
    }
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string request;
    char buffer[4096];
    for (int reads = 0; reads < 100 && request.find("\r\n\r\n") == std::string::npos; ++reads) {
      pollfd readable{client, POLLIN, 0};
      const ssize_t got = poll(&readable, 1, 100) == 1 ? read(client, buffer, sizeof buffer) : 0;
      request.append(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    const std::string first = head + body.substr(0, body.size() / 3);
    (void)!write(client, first.data(), first.size());
    std::this_thread::sleep_for(pause);
    const std::string rest = body.substr(body.size() / 3);
    (void)!write(client, rest.data(), rest.size());
    close(client);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A download shows its share of the length that the reply announces.
TEST(CliTest, ADownloadShowsItsShareOfTheAnnouncedLength) {
  TempDir dir;
  const std::string body(300000, 'b');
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

TEST(CliTest, AnUploadShowsWhatItHasSent) {
  TestServer server;
  TempDir dir;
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

TEST(CliTest, AnInterruptedDownloadLeavesNoFolderBehind) {
  TestServer server;
  TempDir dir;
  server.SetHandler(Slow(HttpReply(200, "late", {"Content-disposition: filename=late.bin"}),
                         std::chrono::milliseconds(3000)));
  const std::string url = server.Url();
  const std::string out = dir.File("out.txt");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execl(ZELTOURL_CLI, ZELTOURL_CLI, "download", "--url", url.c_str(), "--out", out.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait, bounded, until the call is under way: the connection is made and
  // the fresh folder exists. (The server keeps its requests locked while the
  // slow handler runs, so they are counted by connection.)
  for (int wait = 0; wait < 500 && server.connections() == 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.connections(), 1);
  const std::vector<std::string> during = dir.List();
  ASSERT_EQ(during.size(), 1U);
  EXPECT_EQ(during[0].rfind(".zeltourl.", 0), 0U) << during[0];
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(dir.List(), std::vector<std::string>{});
}

// The manual's entry for an option, its \- read as -.
std::string ManualEntry(const HelpOption& option) {
  const std::string names =
      option.short_name.empty() ? option.name : option.short_name + ", " + option.name;
  if (option.value.empty()) {
    return ".B " + (option.short_name.empty() ? names : "\"" + names + "\"") + "\n";
  }
  return option.short_name.empty() ? ".BI " + names + " \" " + option.value + "\"\n"
                                   : ".BI \"" + names + " \" " + option.value + "\n";
}

std::string ReadManual() {
  std::string manual = ReadFile(ZELTOURL_MANUAL);
  for (std::size_t at = manual.find("\\-"); at != std::string::npos; at = manual.find("\\-", at)) {
    manual.replace(at, 2, "-");
  }
  return manual;
}

TEST(CliTest, TheManualPageMatchesTheHelp) {
  const std::string manual = ReadManual();
  const std::size_t common_section = manual.find(".SH OPTIONS OF EVERY COMMAND");
  const std::size_t proxy_section = manual.find(".SH PROXY OPTIONS");
  ASSERT_NE(common_section, std::string::npos);
  ASSERT_NE(proxy_section, std::string::npos);
  const std::string common = manual.substr(common_section, proxy_section - common_section);
  for (const char* command : {"post", "upload", "send", "download"}) {
    const std::size_t section = manual.find(std::string(".SS ") + command + "\n");
    ASSERT_NE(section, std::string::npos) << command;
    const std::size_t end = std::min(manual.find(".S", section + 4), common_section);
    const std::string own = manual.substr(section, end - section);
    const std::vector<HelpOption> options = HelpOptions(Cli({command, "--help"}).output);
    EXPECT_GE(options.size(), 11U) << command;
    for (const HelpOption& option : options) {
      const std::string entry = ManualEntry(option);
      const bool proxy = option.name.rfind("--proxy", 0) == 0;
      const std::string& where = proxy ? manual.substr(proxy_section)
                                       : (own.find(entry) != std::string::npos ? own : common);
      EXPECT_NE(where.find(entry), std::string::npos) << command << " " << entry;
    }
  }
  // Every exit status the tool can meet, in --help and in the manual.
  const std::string help = Cli({"--help"}).output;
  const std::size_t exit_section = manual.find(".SH EXIT STATUS");
  ASSERT_NE(exit_section, std::string::npos);
  for (const char* status : {"0", "1", "2", "5", "6", "7", "18", "22", "23", "26", "27", "28", "35",
                             "52", "56", "60", "N"}) {
    EXPECT_NE(help.find(std::string("\n  ") + status + " "), std::string::npos) << status;
    EXPECT_NE(manual.find(std::string(".B ") + status + "\n", exit_section), std::string::npos)
        << status;
  }
}

// Each example of the manual runs a command with options that its help
// lists, the options of every command also before it.
TEST(CliTest, TheManualsExamplesUseTheCommandsOwnOptions) {
  std::string manual = ReadManual();
  for (std::size_t at = manual.find("\\e\n"); at != std::string::npos;
       at = manual.find("\\e\n", at)) {
    manual.replace(at, 3, " ");
  }
  const std::size_t examples = manual.find(".SH EXAMPLES");
  ASSERT_NE(examples, std::string::npos);
  const std::string section = manual.substr(examples, manual.find(".SH ", examples + 4) - examples);
  std::size_t count = 0;
  for (std::size_t at = section.find("zeltourl "); at != std::string::npos;
       at = section.find("zeltourl ", at + 1)) {
    std::vector<std::string> words;
    const std::string line = section.substr(at, section.find('\n', at) - at);
    for (std::size_t word = 0; word < line.size();) {
      const std::size_t end = std::min(line.find(' ', word), line.size());
      words.push_back(line.substr(word, end - word));
      word = end + 1;
    }
    std::size_t command = 1;
    while (command < words.size() && words[command][0] == '-') {
      ++command;
    }
    ASSERT_LT(command, words.size()) << line;
    const std::vector<HelpOption> options = HelpOptions(Cli({words[command], "--help"}).output);
    ASSERT_FALSE(options.empty()) << line;
    ++count;
    for (std::size_t i = 1; i < words.size(); ++i) {
      std::string option = words[i].substr(0, words[i].find('='));
      if (i == command || option.size() < 2 || option[0] != '-') {
        continue;
      }
      if (option.rfind("--", 0) != 0) {
        option = option.substr(0, 2);  // -d@file, -xHOST
      }
      const bool listed = std::any_of(options.begin(), options.end(), [&](const HelpOption& o) {
        return o.name == option || o.short_name == option;
      });
      EXPECT_TRUE(listed) << line << ": " << option;
    }
  }
  EXPECT_GE(count, 7U);
}

TEST(CliTest, HelpDocumentsEveryOption) {
  const std::vector<std::string> every = {
      "-x, --proxy ",  "--proxy-port", "-U, --proxy-user", "--proxy-password",
      "-v, --verbose", "-s, --silent", "-m, --max-time",   "--connect-timeout"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"post", {"--url", "-d, --data", "--data-urlencode", "-o, --out", "-f, --fail"}},
      {"upload", {"--url", "-d, --data", "--field", "--file", "-o, --out"}},
      {"download",
       {"--url", "-d, --data", "--data-urlencode", "-o, --out", "--output-dir", "--overwrite",
        "Content-disposition: filename=NAME", "POST"}},
      {"send",
       {"--url", "--dest", "--mitt", "--prot", "--dataelez", "--tipoelez", "--tipomess", "--key",
        "--file", "-o, --out"}},
  };
  const std::string overview = Cli({"--help"}).output;
  EXPECT_EQ(Cli({"help"}).output, overview);
  for (const auto& [command, options] : commands) {
    EXPECT_NE(overview.find("  " + command + " "), std::string::npos) << command;
    const CliRun run = Cli({command, "--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Cli({"help", command}).output, run.output);
    EXPECT_EQ(Cli({command, "-h"}).output, run.output);
    for (const auto* list : {&options, &every}) {
      for (const std::string& option : *list) {
        EXPECT_NE(run.output.find(option), std::string::npos) << command << " " << option;
      }
    }
    EXPECT_NE(run.output.find("exit status:"), std::string::npos) << command;
  }
}

// The exit status of a child that ended, or -1 when a signal ended it.
int ExitOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

TEST(CliTest, ReadingTheDataKeepsToMaxTime) {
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
TEST(CliTest, DataLargerThanMemoryIsOutOfMemoryNotAnAbort) {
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

TEST(CliTest, APostIntoAFifoWithoutReaderIsRefusedBeforeTheRequest) {
  TestServer server;
  TempDir dir;
  server.SetReply(HttpReply(200, "body\n"));
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"post", "-f", server.Url(), "-o", fifo},
        std::vector<std::string>{"post", "-f", server.Url(), "-o", fifo, "-m", "20"}}) {
    cli_testing::Running run(args);
    const int status = run.Wait();
    EXPECT_EQ(ExitOf(status), 1) << status << run.err();
    EXPECT_NE(run.err().find("cannot create the output file " + fifo + ": No such device"),
              std::string::npos)
        << run.err();
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(Leftovers(dir, {"fifo"}), std::vector<std::string>{});
}

TEST(CliTest, AFailingPostWritesToADeviceOrALinkInAFolderItCannotWrite) {
  TestServer server;
  TempDir dir;
  server.SetReply(HttpReply(200, "body\n"));
  const Place place{"", {"TMPDIR=" + dir.path()}};
  // /proc/self/fd is a folder no one can create a file in, root included.
  CliRun run = Cli({"post", "-f", server.Url(), "-o", "/proc/self/fd/1"}, place);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "body\n");
  run = Cli({"post", "-f", server.Url(), "-o", "/dev/null"}, place);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(Leftovers(dir, {}), std::vector<std::string>{});
}

TEST(CliTest, ADownloadIntoAFolderIsRefusedBeforeTheRequest) {
  TestServer server;
  TempDir dir;
  server.SetReply(HttpReply(200, "file\n", {"Content-disposition: filename=fresh.bin"}));
  ASSERT_EQ(mkdir(dir.File("od").c_str(), 0700), 0);
  const CliRun run = Cli({"download", server.Url(), "-o", dir.File("od")});
  EXPECT_EQ(run.status, 23) << run.err;
  EXPECT_NE(run.err.find(dir.File("od") + ": Is a directory"), std::string::npos) << run.err;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(Tree(dir.path()), std::vector<std::string>{"od"});
}

TEST(CliTest, AServerNamingItsFileAsTheLibrarysKeptBodyIsAnOrdinaryName) {
  TestServer server;
  TempDir dir;
  const std::string name = ".zeltourl-0000abcd";
  server.SetReply(HttpReply(200, "named\n", {"Content-disposition: filename=" + name}));
  const Place place{dir.path(), {"TMPDIR=" + dir.path()}};
  CliRun run = Cli({"post", "-f", server.Url(), "-o", "p.txt"}, place);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(dir.File("p.txt")), "named\n");
  run = Cli({"download", server.Url(), "-o", "d.txt"}, place);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(dir.File(name)), "named\n");
  run = Cli({"download", server.Url(), "-o", "d.txt"}, place);
  EXPECT_EQ(run.status, 23) << run.err;
  EXPECT_NE(run.err.find("not replacing"), std::string::npos) << run.err;
  EXPECT_EQ(Tree(dir.path()), (std::vector<std::string>{name, "d.txt", "p.txt"}));
}

}  // namespace
