// download: the file the server names, saved into the folder of -o or
// --output-dir, and its path in -o and on standard output.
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
using cli_testing::Place;
using cli_testing::RealPath;
using cli_testing::Slow;
using cli_testing::Tree;
using testing_support::Exists;
using testing_support::HttpReply;
using testing_support::ReadFile;
using testing_support::Reply;
using testing_support::Request;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::WriteFile;

// What a descriptor holds now, read without waiting.
std::string Drain(int fd) {
  std::string text;
  char buffer[4096];
  for (int reads = 0; reads < 64; ++reads) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// A device or a FIFO at -o: its folder is never where the file goes. Without
// --output-dir the download is refused before the request; with it, the
// file goes there and the path into the device.
TEST(CliDownloadTest, ADeviceOrFifoAtOutNeverGetsTheFileBesideIt) {
  TestServer server;
  TempDir dir;
  server.SetReply(HttpReply(200, "file\n", {"Content-disposition: filename=zero"}));
  ASSERT_EQ(mkdir(dir.File("dev").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.File("dl").c_str(), 0700), 0);
  const std::string fifo = dir.File("dev/fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::vector<std::string> specials = {fifo};
  // A null device of the test's own, where the system lets root make one.
  const std::string device = dir.File("dev/null");
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) specials.push_back(device);
  // The node the server names, as /dev/zero is beside /dev/null.
  if (mknod(dir.File("dev/zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) != 0) {
    WriteFile(dir.File("dev/zero"), "");
    chmod(dir.File("dev/zero").c_str(), 0666);
  }
  struct stat before {};
  ASSERT_EQ(stat(dir.File("dev/zero").c_str(), &before), 0);
  for (const std::string& special : specials) {
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--overwrite"}}) {
      std::vector<std::string> args = {"download", server.Url(), "-o", special};
      args.insert(args.end(), extra.begin(), extra.end());
      const CliRun run = Cli(args);
      EXPECT_EQ(run.status, 23) << special << run.err;
      EXPECT_NE(run.err.find("is not a regular file"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("--output-dir"), std::string::npos) << run.err;
    }
  }
  EXPECT_TRUE(server.requests().empty());
  struct stat after {};
  ASSERT_EQ(stat(dir.File("dev/zero").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_ino, before.st_ino);
  std::vector<std::string> dev = {"fifo", "zero"};
  if (specials.size() > 1) dev.insert(dev.begin() + 1, "null");
  std::vector<std::string> expected;
  for (const char* name : {"dev", "dl"}) expected.push_back(name);
  for (const std::string& name : dev) expected.push_back("dev/" + name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Tree(dir.path()), expected);

  // With --output-dir the device only gets the path.
  const CliRun run = Cli({"download", server.Url(), "-o", fifo, "--output-dir", dir.File("dl")});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string saved = RealPath(dir.File("dl")) + "/zero";
  EXPECT_EQ(run.out, saved + "\n");
  EXPECT_EQ(Drain(held), saved);
  EXPECT_EQ(ReadFile(saved), "file\n");
  close(held);
}

// An -o that cannot take the path is found before the request (read-only,
// a FIFO nobody reads), or, where only writing tells (/dev/full), before
// the file is put in place: no file of this run is left to be "in the way"
// of the next one.
TEST(CliDownloadTest, AnOutThatCannotTakeThePathSavesNothing) {
  TestServer server;
  TempDir dir;
  server.SetReply(HttpReply(200, "file\n", {"Content-disposition: filename=f.bin"}));
  const std::string read_only = dir.File("read-only.txt");
  WriteFile(read_only, "kept\n");
  ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.File("dl").c_str(), 0700), 0);
  Place unprivileged;
  unprivileged.unprivileged = true;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> refused = {
      {{"-o", read_only}, "cannot create the output file " + read_only + ": Permission denied"},
      {{"-o", fifo}, "cannot create the output file " + fifo + ": No such device or address"},
      {{"-o", read_only, "--output-dir", dir.File("dl")}, "Permission denied"},
      {{"-o", ""}, "cannot create the output file : No such file or directory"},
  };
  for (const Case& c : refused) {
    std::vector<std::string> args = {"download", server.Url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliRun run = Cli(args, unprivileged);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(ReadFile(read_only), "kept\n");

  const CliRun full =
      Cli({"download", server.Url(), "-o", "/dev/full", "--output-dir", dir.File("dl")});
  EXPECT_EQ(full.status, 23) << full.err;
  EXPECT_NE(full.err.find("to /dev/full: No space left on device; the file is not saved"),
            std::string::npos)
      << full.err;
  EXPECT_EQ(full.out, "");
  EXPECT_EQ(Tree(dir.File("dl")), std::vector<std::string>{});
  const CliRun next = Cli({"download", server.Url(), "--output-dir", dir.File("dl")});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(Tree(dir.File("dl")), std::vector<std::string>{"f.bin"});
}

// The printed path is what a script reads: standard output that cannot
// take it is curl's 23, never a success, and is found before the request,
// so that no saved file is left "in the way" of the next run.
TEST(CliDownloadTest, AFailedWriteOfThePrintedPathIs23) {
  TestServer server;
  TempDir dir;
  server.SetReply(HttpReply(200, "file\n", {"Content-disposition: filename=f.bin"}));
  Place full;
  full.standard_output = "/dev/full";
  const CliRun run = Cli({"download", server.Url(), "--output-dir", dir.path()}, full);
  EXPECT_EQ(run.status, 23) << run.err;
  EXPECT_NE(run.err.find("standard output, where the path of the file goes: No space left on "
                         "device; nothing is sent"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(Tree(dir.path()), std::vector<std::string>{});
  const CliRun next = Cli({"download", server.Url(), "--output-dir", dir.path()});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(Tree(dir.path()), std::vector<std::string>{"f.bin"});
}

// The tool's own lines of standard error, without the library's trace,
// which syslog copies there as the library wrote it.
std::string OwnLines(const std::string& err) {
  std::string own;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(at, 15, "zeltourl: QelUr") != 0) own += err.substr(at, end - at);
    at = end;
  }
  return own;
}

// A name the server chose, and a URL's bytes, reach the terminal with their
// control bytes escaped; the file keeps its name, and a script reading
// standard output gets it as it is.
TEST(CliDownloadTest, ControlBytesAreEscapedInMessages) {
  TestServer server;
  TempDir dir;
  const std::string name = "a\x1b[31mb\x7f.bin";
  const std::string shown = "a\\x1b[31mb\\x7f.bin";
  server.SetReply(HttpReply(200, "file\n", {"Content-disposition: filename=" + name}));
  const std::string real = RealPath(dir.path());
  CliRun run = Cli({"download", "-v", server.Url("/x%1b"), "--output-dir", dir.path()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, real + "/" + name + "\n");
  EXPECT_EQ(ReadFile(dir.File(name)), "file\n");
  EXPECT_EQ(OwnLines(run.err).find('\x1b'), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("saved " + real + "/" + shown), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("naming " + shown), std::string::npos) << run.err;
  run = Cli({"download", server.Url(), "--output-dir", dir.path()});
  EXPECT_EQ(run.status, 23) << run.err;
  EXPECT_EQ(run.err, "zeltourl: not replacing " + real + "/" + shown +
                         ", which exists already (the server named it; --overwrite replaces it)\n");
  run = Cli({"post", "-v", server.Url("/p") + "\x1b[2J", "-o", dir.File("r")});
  EXPECT_EQ(OwnLines(run.err).find('\x1b'), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("/p\\x1b[2J"), std::string::npos) << run.err;
  // C1 controls, lone or as UTF-8, are escaped too; other UTF-8 is not.
  const std::vector<std::pair<std::string, std::string>> c1 = {
      {"c\x9b"
       "31m.bin",
       "c\\x9b31m.bin"},
      {"u\xc2\x9b"
       "31m.bin",
       "u\\xc2\\x9b31m.bin"},
      {"\xc3\xa9t\xc3\xa9\xe2\x82\xac.bin", "\xc3\xa9t\xc3\xa9\xe2\x82\xac.bin"},
      {"l\xe9\x85.bin", "l\xe9\\x85.bin"},
  };
  for (const auto& [raw, escaped] : c1) {
    server.SetReply(HttpReply(200, "file\n", {"Content-disposition: filename=" + raw}));
    run = Cli({"download", "-v", server.Url(), "--output-dir", dir.path()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(dir.File(raw)), "file\n");
    EXPECT_NE(OwnLines(run.err).find("saved " + real + "/" + escaped + "\n"), std::string::npos)
        << run.err;
  }
}

// When the private folder cannot be made beside -o, the message names the
// folder, not -o, which could be written.
TEST(CliDownloadTest, APrivateFolderThatCannotBeMadeIsNamed) {
  TestServer server;
  TempDir dir;
  server.SetReply(HttpReply(200, "file\n", {"Content-disposition: filename=f.bin"}));
  ASSERT_EQ(mkdir(dir.File("ro").c_str(), 0700), 0);
  const std::string out = dir.File("ro/out.txt");
  WriteFile(out, "");
  ASSERT_EQ(chmod(out.c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir.File("ro").c_str(), 0555), 0);
  Place unprivileged;
  unprivileged.unprivileged = true;
  const CliRun run = Cli({"download", server.Url(), "-o", out}, unprivileged);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "zeltourl: download failed: result -1: cannot create a file in " +
                         dir.File("ro/") + ": Permission denied\n");
  EXPECT_TRUE(server.requests().empty());
  chmod(dir.File("ro").c_str(), 0700);
}

TEST(CliDownloadTest, DownloadPrintsTheAbsolutePathOfTheDownloadedFile) {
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
TEST(CliDownloadTest, DownloadIntoAFolderNamedLikeAStatusLine) {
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

TEST(CliDownloadTest, ANon200DownloadKeepsTheReplyAndExits22) {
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

TEST(CliDownloadTest, DownloadRefusesToReplaceAFileUnlessTold) {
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
TEST(CliDownloadTest, DownloadNeverReplacesTheOutputFileTheServerNames) {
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
TEST(CliDownloadTest, AWholeBodyTheLibraryKeepsOutlivesTheToolsFolder) {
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
                name + "; the reply is kept in " + real +
                "/out.txt; what of its body could not be moved back is kept in " + real + "/" +
                kept + "\n");
}

// --out holds the path of the file saved by this run, or what arrived of
// this run's reply: never the path an earlier run saved.
TEST(CliDownloadTest, AFailedDownloadLeavesNoOldPathInOut) {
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
      // a reply with no file in it
      {{"download", "--url", server.Url("/plain"), "--out", dir.File("out.txt")}, 1},
  };
  server.SetHandler([](const Request& request) {
    return request.target == "/plain"
               ? HttpReply(200, "")
               : HttpReply(200, "pdf", {"Content-disposition: filename=report.pdf"});
  });
  for (const Case& c : cases) {
    ASSERT_EQ(Cli({"download", "--url", server.Url(), "--out", dir.File("out.txt"), "--overwrite"})
                  .status,
              0);
    ASSERT_EQ(ReadFile(dir.File("out.txt")), real + "/report.pdf");
    const CliRun run = Cli(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(ReadFile(dir.File("out.txt")).find(real), std::string::npos) << c.status;
    EXPECT_EQ(ReadFile(dir.File("report.pdf")), "pdf");
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"out.txt", "report.pdf"}));
  }
}

// As for the other commands, -o is replaced only once a reply has come:
// a download that got none leaves an existing -o as it was, the path of
// the earlier run's file with it, and creates no missing one.
TEST(CliDownloadTest, ADownloadWithNoReplyLeavesOutAsItWas) {
  TestServer silent;
  Reply nothing;
  nothing.send_nothing = true;
  silent.SetReply(nothing);
  TempDir dir;
  const std::string out = dir.File("out.txt");
  const std::string missing = dir.File("missing.txt");
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing_support::UnusedPort());
  struct Failure {
    std::string url;
    int status;
  };
  const std::vector<Failure> failures = {
      {refused + "/", 7}, {"http://[::1/", 3}, {"nosuch://127.0.0.1/", 1}, {"", 3},
      {silent.Url(), 52},
  };
  for (const Failure& failure : failures) {
    WriteFile(out, "/the/earlier/file.pdf");
    const CliRun kept = Cli({"download", "--url", failure.url, "-o", out, "-s"});
    EXPECT_EQ(kept.status, failure.status) << failure.url << kept.err;
    EXPECT_EQ(ReadFile(out), "/the/earlier/file.pdf") << failure.url;
    const CliRun none = Cli({"download", "--url", failure.url, "-o", missing, "-s"});
    EXPECT_EQ(none.status, failure.status) << failure.url << none.err;
    EXPECT_FALSE(Exists(missing)) << failure.url;
    EXPECT_EQ(Leftovers(dir, {"out.txt"}), std::vector<std::string>{}) << failure.url;
  }
}

TEST(CliDownloadTest, DownloadWritesThroughALinkAtTheOutputFile) {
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

TEST(CliDownloadTest, AnInterruptedDownloadLeavesNoFolderBehind) {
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

TEST(CliDownloadTest, ADownloadIntoAFolderIsRefusedBeforeTheRequest) {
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

TEST(CliDownloadTest, AServerNamingItsFileAsTheLibrarysKeptBodyIsAnOrdinaryName) {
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

// Whatever the server names its file, the tool's own capture of the reply
// is never in its way, with --output-dir as with -o.
TEST(CliDownloadTest, AServerNamingItsFileAsTheToolsCaptureIsAnOrdinaryName) {
  TestServer server;
  TempDir dir;
  server.SetReply(HttpReply(200, "named\n", {"Content-disposition: filename=.zeltourl.reply"}));
  ASSERT_EQ(mkdir(dir.File("od").c_str(), 0700), 0);
  const CliRun run = Cli({"download", server.Url(), "--output-dir", dir.File("od")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(dir.File("od/.zeltourl.reply")), "named\n");
  EXPECT_EQ(Tree(dir.path()), (std::vector<std::string>{"od", "od/.zeltourl.reply"}));
}

// A file replaced with --overwrite keeps its permission bits, without
// set-user-ID, as the library keeps those of the file it replaces.
TEST(CliDownloadTest, AReplacedFileKeepsItsMode) {
  TestServer server;
  TempDir dir;
  server.SetReply(HttpReply(200, "new\n", {"Content-disposition: filename=f.bin"}));
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{04755}}) {
    WriteFile(dir.File("f.bin"), "old\n");
    ASSERT_EQ(chmod(dir.File("f.bin").c_str(), mode), 0);
    const CliRun run = Cli({"download", server.Url(), "--output-dir", dir.path(), "--overwrite"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(dir.File("f.bin")), "new\n");
    struct stat info {};
    ASSERT_EQ(stat(dir.File("f.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode & 0777) << mode;
  }
}

}  // namespace
