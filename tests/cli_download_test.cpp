// download: the file the server names, saved into the folder of -o or
// --output-dir, and its path in -o and on standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli_run.h"
#include "support/files.h"
#include "support/test_server.h"

namespace {

using cli_testing::Cli;
using cli_testing::CliRun;
using cli_testing::Place;
using cli_testing::RealPath;
using cli_testing::Tree;
using testing_support::HttpReply;
using testing_support::ReadFile;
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

// The printed path is what a script reads: standard output that fails is
// curl's 23, never a success.
TEST(CliDownloadTest, AFailedWriteOfThePrintedPathIs23) {
  TestServer server;
  TempDir dir;
  server.SetReply(HttpReply(200, "file\n", {"Content-disposition: filename=f.bin"}));
  Place full;
  full.standard_output = "/dev/full";
  const CliRun run = Cli({"download", server.Url(), "--output-dir", dir.path()}, full);
  EXPECT_EQ(run.status, 23) << run.err;
  EXPECT_NE(run.err.find("cannot write its path to standard output: No space left on device"),
            std::string::npos)
      << run.err;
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

}  // namespace
