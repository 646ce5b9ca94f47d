// post, upload and send: the commands that store the server's reply in -o.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_run.h"
#include "support/files.h"
#include "support/test_server.h"

namespace {

using cli_testing::Cli;
using cli_testing::CliRun;
using cli_testing::Leftovers;
using cli_testing::Place;
using testing_support::HttpReply;
using testing_support::ReadFile;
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

}  // namespace
