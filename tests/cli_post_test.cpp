// post, upload and send: the commands that store the server's reply in -o.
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
#include <optional>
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
using cli_testing::Leftovers;
using cli_testing::Place;
using testing_support::Exists;
using testing_support::HttpReply;
using testing_support::ReadFile;
using testing_support::Reply;
using testing_support::Request;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::WriteFile;

// The storing commands with what each needs besides its URL and -o.
std::vector<std::vector<std::string>> StoringCommands(const std::string& attachment) {
  return {{"post", "-d", "a=1"},
          {"post", "-f", "-d", "a=1"},
          {"upload", "--field", "f", "--file", attachment},
          {"send", "--dest", "d", "--file", attachment}};
}

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// As curl, which creates its output file only when data arrives: a
// transfer that fails before any reply leaves an existing -o as it was.
TEST(CliPostTest, AnExistingOutIsReplacedOnlyOnceAReplyHasCome) {
  TestServer server;
  TempDir dir;
  server.SetReply(HttpReply(200, "fresh\n"));
  WriteFile(dir.File("part.txt"), "part\n");
  const std::string out = dir.File("out.txt");
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing_support::UnusedPort());
  struct Failure {
    std::string url;
    int status;
  };
  const std::vector<Failure> failures = {
      {refused + "/", 7},
      {"http://[::1/", 3},
      {"nosuch://127.0.0.1/", 1},
  };
  for (const std::vector<std::string>& command : StoringCommands(dir.File("part.txt"))) {
    for (const Failure& failure : failures) {
      WriteFile(out, "the user's own\n");
      const CliRun run = Cli(With(command, {failure.url, "-o", out}));
      EXPECT_EQ(run.status, failure.status) << command[0] << " " << failure.url << run.err;
      EXPECT_EQ(ReadFile(out), "the user's own\n") << command[0] << " " << failure.url;
      EXPECT_EQ(Leftovers(dir, {"part.txt", "out.txt"}), std::vector<std::string>{});
    }
    const CliRun run = Cli(With(command, {server.Url(), "-o", out}));
    EXPECT_EQ(run.status, 0) << command[0] << run.err;
    EXPECT_NE(ReadFile(out), "the user's own\n") << command[0];
    EXPECT_EQ(ReadFile(out).rfind("fresh", 0), 0U) << command[0];
    EXPECT_EQ(Leftovers(dir, {"part.txt", "out.txt"}), std::vector<std::string>{});
  }
  // A reply cut short still replaces it with what came, as curl's does.
  server.SetReply({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart of it"});
  WriteFile(out, "the user's own\n");
  const CliRun cut = Cli({"post", server.Url(), "-o", out});
  EXPECT_EQ(cut.status, 18) << cut.err;
  EXPECT_EQ(ReadFile(out), "part of it");
}

// -o is checked before the request: one that cannot be written sends
// nothing, whichever command stores into it.
TEST(CliPostTest, AnUnwritableOutIsRefusedBeforeTheRequest) {
  TestServer server;
  TempDir dir;
  server.SetReply(HttpReply(200, "fresh\n"));
  WriteFile(dir.File("part.txt"), "part\n");
  const std::string out = dir.File("read-only.txt");
  WriteFile(out, "kept\n");
  ASSERT_EQ(chmod(out.c_str(), 0444), 0);
  Place unprivileged;
  unprivileged.unprivileged = true;
  for (const std::vector<std::string>& command : StoringCommands(dir.File("part.txt"))) {
    const CliRun run = Cli(With(command, {server.Url(), "-o", out}), unprivileged);
    EXPECT_EQ(run.status, 1) << command[0] << run.err;
    EXPECT_NE(run.err.find("cannot create the output file " + out + ": Permission denied"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(ReadFile(out), "kept\n");
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(Leftovers(dir, {"part.txt", "read-only.txt"}), std::vector<std::string>{});
}

// A folder where the private folder cannot be made: -o in it is still
// written, through the temporary folder; and when that one cannot be made
// either, the message names it, not -o.
TEST(CliPostTest, APrivateFolderThatCannotBeMadeIsNamed) {
  TestServer server;
  TempDir dir;
  server.SetReply(HttpReply(200, "fresh\n"));
  ASSERT_EQ(mkdir(dir.File("ro").c_str(), 0700), 0);
  const std::string out = dir.File("ro/out.txt");
  WriteFile(out, "old\n");
  ASSERT_EQ(chmod(out.c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir.File("ro").c_str(), 0555), 0);
  Place place{"", {"TMPDIR=" + dir.path()}};
  place.unprivileged = true;
  for (const char* fail : {"", "-f"}) {
    WriteFile(out, "old\n");
    std::vector<std::string> args = {"post", server.Url(), "-o", out};
    if (*fail != '\0') args.push_back(fail);
    CliRun run = Cli(args, place);
    EXPECT_EQ(run.status, 0) << fail << run.err;
    EXPECT_EQ(ReadFile(out), "fresh\n") << fail;
    WriteFile(out, "old\n");
    place.env = {"TMPDIR=" + dir.File("ro")};
    run = Cli(args, place);
    place.env = {"TMPDIR=" + dir.path()};
    EXPECT_EQ(run.status, 1) << fail << run.err;
    EXPECT_EQ(run.err, "zeltourl: post failed: result -1: cannot create a private folder in " +
                           dir.File("ro/") + ": Permission denied\n")
        << fail;
    EXPECT_EQ(ReadFile(out), "old\n") << fail;
  }
  chmod(dir.File("ro").c_str(), 0700);
  EXPECT_EQ(Leftovers(dir, {"ro"}), std::vector<std::string>{});
}

// post and send call operations that trace nothing: -v says so rather
// than promise lines that never come; upload's trace is the library's own.
TEST(CliPostTest, VerboseSaysWhichOperationsTheLibraryTraces) {
  TestServer server;
  TempDir dir;
  server.SetReply(HttpReply(200, "ok\n"));
  WriteFile(dir.File("part.txt"), "part\n");
  struct Case {
    std::vector<std::string> command;
    std::string operation;
    bool traced;
  };
  const std::vector<Case> cases = {
      {{"post"}, "QelUrlPostData", false},
      {{"send", "--file", dir.File("part.txt")}, "QelUrlSendMsgAndFile", false},
      {{"upload", "--field", "f", "--file", dir.File("part.txt")}, "QelUrlPostDataAndFile", true},
  };
  for (const Case& c : cases) {
    const CliRun run = Cli(With(c.command, {"-v", server.Url(), "-o", dir.File("r")}));
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string none = "* the library writes no trace of " + c.operation;
    EXPECT_EQ(run.err.find(none) != std::string::npos, !c.traced) << run.err;
    if (c.traced && ZELTOURL_TRACE) {
      EXPECT_NE(run.err.find(c.operation + ": sUrl: "), std::string::npos) << run.err;
    }
  }
}

TEST(CliPostTest, PostStoresTheReplyAndPrintsNothing) {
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

TEST(CliPostTest, PostGoesThroughTheProxyOptions) {
  TestServer proxy;
  TempDir dir;
  const CliRun run = Cli({"post", "--url", "http://origin.invalid/", "--out", dir.File("reply"),
                          "--proxy", "127.0.0.1", "--proxy-port", std::to_string(proxy.port()),
                          "--proxy-user", "u", "--proxy-password", "p"});
  EXPECT_EQ(run.status, 0) << run.output;
  ASSERT_EQ(proxy.requests().size(), 1U);
  EXPECT_EQ(proxy.requests()[0].Header("proxy-authorization"), "Basic dTpw");
}

TEST(CliPostTest, UploadAndSendPostTheirParts) {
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

TEST(CliPostTest, OutDashWritesTheReplyToStandardOutputAndKeepsNoFile) {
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

// As curl --fail: a status of 400 or above fails, every other is the reply.
TEST(CliPostTest, PostFailExits22From400On) {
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
      // Only 400 and above fails, a final 1xx too.
      {Reply{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\nzzz"}, 0,
       "", "zzz"},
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

// A post over a MiB goes out with Expect: 100-continue; a server that
// refuses the expectation gets the whole request again, and the status that
// counts for --fail is that second reply's, not the 417's.
TEST(CliPostTest, PostFailReadsTheReplyToARequestSentAgainAfterA417) {
  TestServer server;
  TempDir dir;
  WriteFile(dir.File("big"), "a=" + std::string(std::size_t{3} << 19, 'x'));
  server.SetHeadAnswer([](const Request& request) -> std::optional<Reply> {
    if (request.Header("expect").empty()) {
      return std::nullopt;
    }
    return Reply{"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n"};
  });
  struct Case {
    Reply reply;
    int status;
    std::string err;
    std::string out;  // "-" when it must not exist
  };
  const std::vector<Case> cases = {
      {HttpReply(200, "fine\n"), 0, "", "fine\n"},
      {HttpReply(404, "gone\n"), 22, "zeltourl: server answered 404 Scripted\n", "-"},
  };
  for (const Case& c : cases) {
    server.SetReply(c.reply);
    // A 417 that reaches libcurl after its second of waiting for an answer
    // to the head is taken as the reply: such a try, which shows as other
    // than two requests, is made again, a few times at most.
    CliRun run{};
    bool sent_again = false;
    for (int attempt = 0; attempt < 4 && !sent_again; ++attempt) {
      unlink(dir.File("r").c_str());
      const std::size_t before = server.requests().size();
      run = Cli({"post", "--url", server.Url(), "-d", "@" + dir.File("big"), "--out", dir.File("r"),
                 "--fail"});
      sent_again = server.requests().size() == before + 2;
    }
    ASSERT_TRUE(sent_again) << "the refusal never reached libcurl within its wait";
    EXPECT_EQ(run.status, c.status) << c.reply.bytes;
    EXPECT_EQ(run.err, c.err);
    if (c.out == "-") {
      EXPECT_FALSE(Exists(dir.File("r")));
    } else {
      EXPECT_EQ(ReadFile(dir.File("r")), c.out);
    }
  }
}

TEST(CliPostTest, APostIntoAFifoWithoutReaderIsRefusedBeforeTheRequest) {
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

TEST(CliPostTest, AFailingPostWritesToADeviceOrALinkInAFolderItCannotWrite) {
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

}  // namespace
