// The command-line host as a user runs it.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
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

#include "support/files.h"
#include "support/test_server.h"

namespace {

using testing_support::Exists;
using testing_support::HttpReply;
using testing_support::ReadFile;
using testing_support::Reply;
using testing_support::Request;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::WriteFile;

struct CliRun {
  int status;
  std::string output;  // standard output, then standard error
  std::string out;     // standard output
  std::string err;     // standard error
};

std::string Quoted(const std::string& arg) {
  std::string quoted = "'";
  for (const char c : arg) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// Where and with what environment the command runs.
struct Place {
  std::string cwd;               // "" for the test's own
  std::vector<std::string> env;  // NAME=VALUE, added
};

CliRun Cli(const std::vector<std::string>& args, const Place& place = {}) {
  TempDir streams;
  std::string command = place.cwd.empty() ? "" : "cd " + Quoted(place.cwd) + " && ";
  command += "exec env";
  for (const std::string& variable : place.env) {
    command += " " + Quoted(variable);
  }
  command += " " ZELTOURL_CLI;
  for (const std::string& arg : args) {
    command += " " + Quoted(arg);
  }
  command +=
      " >" + Quoted(streams.File("out")) + " 2>" + Quoted(streams.File("err")) + " </dev/null";
  const int status = std::system(command.c_str());
  CliRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, "", ReadFile(streams.File("out")),
             ReadFile(streams.File("err"))};
  run.output = run.out + run.err;
  return run;
}

// The folder's entries, without those the test made itself.
std::vector<std::string> Leftovers(const TempDir& dir, const std::vector<std::string>& own) {
  std::vector<std::string> left;
  for (const std::string& name : dir.List()) {
    if (std::find(own.begin(), own.end(), name) == own.end()) {
      left.push_back(name);
    }
  }
  return left;
}

std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  std::string result = real != nullptr ? real : path;
  std::free(real);
  return result;
}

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

TEST(CliTest, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"nonsense"},
      {"post", "--out", "x"},
      {"post", "--url", "http://h/", "--out", "x", "--bogus", "1"},
      {"post", "--url", "http://h/", "--out", "x", "--proxy-port", "12ab"},
      {"post", "--url", "http://h/", "--out", "x", "--proxy-port", "65536"},
      {"post", "--url", "http://h/", "--out", "x", "--proxy-port=-1"},
      {"post", "--url", "http://h/", "--out", "x", "--proxy-port", ""},
      {"post", "--url", "http://h/", "--out", "x", "--verbose=yes"},
      {"post", "--url", "http://h/", "--out", "x", "--overwrite"},
      {"download", "--url", "http://h/", "--out", "x", "--fail"},
      {"post", "--url"},
  };
  for (const auto& args : cases) {
    const CliRun run = Cli(args);
    EXPECT_EQ(run.status, 2) << (args.empty() ? "" : args.back());
    EXPECT_EQ(run.out, "");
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
  EXPECT_EQ(run.err, "zeltourl: not a port number (0 to 65535): 70000\nTry 'zeltourl --help'.\n");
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
                real + "/out.txt\n");
  EXPECT_EQ(ReadFile(dir.File("out.txt")), HttpReply(200, "no name").bytes);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"out.txt", "report.pdf", "sub"}));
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
    EXPECT_FALSE(Exists(dir.File("out.txt")));
    EXPECT_EQ(Leftovers(dir, own), std::vector<std::string>{}) << name;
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

TEST(CliTest, PostFailExits22OnAnyStatusBut200) {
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
      {HttpReply(200, "fine\n"), 0, "", "fine\n"},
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
            "peer; the proxy's page is in " +
                dir.File("out.txt") + "\n");
  EXPECT_EQ(ReadFile(dir.File("out.txt")), "<h1>go away</h1>");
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

// ---- a terminal on standard error

struct TerminalRun {
  int status = -1;
  std::string screen;  // what the terminal received
};

// Runs the command with a pseudo-terminal as its standard output and error,
// reading until it closes; every wait is bounded.
TerminalRun OnTerminal(const std::vector<std::string>& args) {
  TerminalRun run;
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) {
    ADD_FAILURE() << "forkpty";
    return run;
  }
  if (child == 0) {
    std::vector<char*> argv = {const_cast<char*>(ZELTOURL_CLI)};
    for (const std::string& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execv(ZELTOURL_CLI, argv.data());
    _exit(127);
  }
  char buffer[4096];
  for (int wait = 0; wait < 600; ++wait) {  // at most a minute
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) {
      continue;
    }
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) {
      break;  // EIO: the last holder of the terminal has closed it
    }
    run.screen.append(buffer, static_cast<std::size_t>(got));
  }
  close(master);
  int status = 0;
  for (int wait = 0; wait < 100 && waitpid(child, &status, WNOHANG) == 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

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

TEST(CliTest, AnUploadShowsWhatItHasSent) {
  TestServer server;
  TempDir dir;
  WriteFile(dir.File("doc.bin"), std::string(200000, 'd'));
  server.SetHandler(Slow(HttpReply(200, "stored"), std::chrono::milliseconds(1800)));
  const TerminalRun run = OnTerminal({"upload", "--url", server.Url(), "--field", "f", "--file",
                                      dir.File("doc.bin"), "--out", dir.File("reply")});
  EXPECT_EQ(run.status, 0) << run.screen;
  EXPECT_NE(run.screen.find(" sent, "), std::string::npos) << run.screen;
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
  EXPECT_EQ(during[0].rfind(".zeltourl-", 0), 0U) << during[0];
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(dir.List(), std::vector<std::string>{});
}

// The options a command's --help lists: every "--name" at a line's start,
// and whether it takes a value.
std::vector<std::pair<std::string, bool>> HelpOptions(const std::string& help) {
  std::vector<std::pair<std::string, bool>> options;
  std::size_t at = 0;
  while ((at = help.find("\n  --", at)) != std::string::npos) {
    const std::size_t start = at + 3;
    const std::size_t end = help.find(' ', start);
    options.emplace_back(help.substr(start, end - start), help.compare(end, 2, "  ") != 0);
    at = start;
  }
  return options;
}

TEST(CliTest, TheManualPageMatchesTheHelp) {
  std::string manual = ReadFile(ZELTOURL_MANUAL);
  for (std::size_t at = manual.find("\\-"); at != std::string::npos; at = manual.find("\\-", at)) {
    manual.replace(at, 2, "-");
  }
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
    const std::vector<std::pair<std::string, bool>> options =
        HelpOptions(Cli({command, "--help"}).output);
    EXPECT_GE(options.size(), 9U) << command;
    for (const auto& [option, takes_value] : options) {
      const bool proxy = option.rfind("--proxy", 0) == 0;
      const std::string entry = takes_value ? ".BI " + option + " " : ".B " + option + "\n";
      const std::string& where = proxy ? manual.substr(proxy_section)
                                       : (own.find(entry) != std::string::npos ? own : common);
      EXPECT_NE(where.find(entry), std::string::npos) << command << " " << option;
    }
  }
  // The exit statuses of --help, each in the manual.
  const std::string help = Cli({"--help"}).output;
  const std::size_t exit_section = manual.find(".SH EXIT STATUS");
  ASSERT_NE(exit_section, std::string::npos);
  for (const char* status : {"\n  0 ", "\n  1 ", "\n  2 ", "\n  22 ", "\n  23 ", "\n  N "}) {
    EXPECT_NE(help.find(status), std::string::npos) << status;
    const std::string number = std::string(status).substr(3, std::string(status).size() - 4);
    EXPECT_NE(manual.find(".B " + number + "\n", exit_section), std::string::npos) << number;
  }
}

TEST(CliTest, HelpDocumentsEveryOption) {
  const std::vector<std::string> every = {"--proxy ",         "--proxy-port", "--proxy-user",
                                          "--proxy-password", "--verbose",    "--silent"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"post", {"--url", "--data", "--out", "--fail"}},
      {"upload", {"--url", "--data", "--field", "--file", "--out"}},
      {"download", {"--url", "--data", "--out", "--overwrite"}},
      {"send",
       {"--url", "--dest", "--mitt", "--prot", "--dataelez", "--tipoelez", "--tipomess", "--key",
        "--file", "--out"}},
  };
  const std::string overview = Cli({"--help"}).output;
  for (const auto& [command, options] : commands) {
    EXPECT_NE(overview.find("  " + command + " "), std::string::npos) << command;
    const CliRun run = Cli({command, "--help"});
    EXPECT_EQ(run.status, 0);
    for (const auto* list : {&options, &every}) {
      for (const std::string& option : *list) {
        EXPECT_NE(run.output.find(option), std::string::npos) << command << " " << option;
      }
    }
    EXPECT_NE(run.output.find("exit status:"), std::string::npos) << command;
  }
}

}  // namespace
