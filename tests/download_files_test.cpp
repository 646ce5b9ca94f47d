// The download's files after every kind of call: sFileOut, the file the
// server names, an existing file of that name and the folder around them.
// The body is written once, into a file beside its destination, yet every
// end state is that of a capture unpacked after the transfer.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ZELTOurl.h"
#include "support/download_host.h"
#include "support/files.h"
#include "support/test_server.h"
#include "support/trace_capture.h"

namespace {

using testing_support::DownloadInOwnProcess;
using testing_support::Exists;
using testing_support::HttpReply;
using testing_support::ReadFile;
using testing_support::Reply;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::WriteFile;

const std::string kNaming = "Content-disposition: filename=";

class DownloadFilesTest : public ::testing::Test {
 protected:
  int32_t Download(const std::string& sFileOut) {
    return QelUrlDownloadKT("", 0, "", "", server.Url("/dl").c_str(), "file=x", sFileOut.c_str());
  }
  int32_t Download() { return Download(out); }

  static mode_t Mode(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  }

  TestServer server;
  TempDir dir;
  const std::string out = dir.File("out.txt");
  const std::string kept = dir.File("keep.bin");
};

TEST_F(DownloadFilesTest, EveryStatusTransferAndNameGivesItsState) {
  const std::string body = "the body\r\n\x1a\xff";
  const std::string cut = "Content-Length: 1000\r\n\r\n" + body;  // then the server closes
  struct Case {
    const char* what;
    std::string reply;
    int32_t result;
    bool saved;  // the body is in keep.bin and out.txt holds its path
  };
  const std::vector<Case> cases = {
      {"200, complete, named", HttpReply(200, body, {kNaming + "keep.bin"}).bytes, 0, true},
      {"200, complete, named in any letter case",
       HttpReply(200, body, {"content-DISPOSITION: filename=keep.bin"}).bytes, 0, true},
      {"200, complete, no naming line", HttpReply(200, body).bytes, ZELTOURL_FILE_ERROR, false},
      {"200, complete, a refused name", HttpReply(200, body, {kNaming + "sub/.."}).bytes,
       ZELTOURL_FILE_ERROR, false},
      {"200, complete, a name the file system refuses",
       HttpReply(200, body, {kNaming + std::string(300, 'n')}).bytes, ZELTOURL_FILE_ERROR, false},
      {"200, complete, the naming line in the body only",
       HttpReply(200, kNaming + "keep.bin\n" + body).bytes, 0, true},
      {"200, cut short, named", "HTTP/1.1 200 OK\r\n" + kNaming + "keep.bin\r\n" + cut,
       CURLE_PARTIAL_FILE, false},
      {"200, cut short, no naming line", "HTTP/1.1 200 OK\r\n" + cut, CURLE_PARTIAL_FILE, false},
      // libcurl itself reports 0 for a connection closed inside the headers.
      {"200, cut in the headers", "HTTP/1.1 200 OK\r\n" + kNaming + "keep.bin\r\n",
       CURLE_PARTIAL_FILE, false},
      {"404, complete, named", HttpReply(404, body, {kNaming + "keep.bin"}).bytes, 0, false},
      {"404, cut short, named", "HTTP/1.1 404 No\r\n" + kNaming + "keep.bin\r\n" + cut,
       CURLE_PARTIAL_FILE, false},
      {"500, complete, no naming line", HttpReply(500, body).bytes, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(kept, "the good copy");
    server.SetReply(Reply{c.reply});
    EXPECT_EQ(Download(), c.result);
    if (c.saved) {
      const std::string sent_body = c.reply.substr(c.reply.find("\r\n\r\n") + 4);
      EXPECT_EQ(ReadFile(kept), sent_body);
      EXPECT_EQ(ReadFile(out), kept);
    } else {
      EXPECT_EQ(ReadFile(kept), "the good copy");
      EXPECT_EQ(ReadFile(out), c.reply);  // everything that came, headers then body
    }
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"keep.bin", "out.txt"}));
  }
}

TEST_F(DownloadFilesTest, ADestinationThatIsAFolderKeepsTheWholeCapture) {
  ASSERT_EQ(mkdir(kept.c_str(), 0700), 0);
  WriteFile(kept + "/inside", "untouched");
  const std::string reply = HttpReply(200, std::string(100000, 'b'), {kNaming + "keep.bin"}).bytes;
  server.SetReply(Reply{reply});
  EXPECT_EQ(Download(), ZELTOURL_FILE_ERROR);
  EXPECT_EQ(ReadFile(out), reply);
  EXPECT_EQ(ReadFile(kept + "/inside"), "untouched");
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"keep.bin", "out.txt"}));
}

TEST_F(DownloadFilesTest, AnEmptyBodyMakesAnEmptyFile) {
  WriteFile(kept, "old");
  server.SetReply(HttpReply(200, "", {kNaming + "keep.bin"}));
  ASSERT_EQ(Download(), 0);
  EXPECT_EQ(ReadFile(kept), "");
  EXPECT_EQ(ReadFile(out), kept);
}

TEST_F(DownloadFilesTest, HeaderBlocksBeforeTheReplyAndTrailersAfterIt) {
  struct Case {
    const char* what;
    std::string reply;
    int32_t result;
    std::string saved;    // the file's name on success
    std::string file;     // what it holds
    std::string capture;  // what out.txt holds on failure
  };
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
  const std::vector<Case> cases = {
      {"100 Continue, then the reply",
       "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n" +
           HttpReply(200, "after", {kNaming + "keep.bin"}).bytes,
       0, "keep.bin", "after", ""},
      {"a naming line in an early-hints block comes first and wins",
       "HTTP/1.1 103 Early Hints\r\n" + kNaming + "first.bin\r\n\r\n" +
           HttpReply(200, "hinted", {kNaming + "keep.bin"}).bytes,
       0, "first.bin", "hinted", ""},
      {"a chunked body, named in its headers",
       chunked_head + kNaming + "keep.bin\r\n\r\n5\r\nchunk\r\n0\r\n\r\n", 0, "keep.bin", "chunk",
       ""},
      // libcurl takes a status line in any letter case; after a 1xx block
      // the next line starts the reply, whatever it looks like.
      {"100 Continue, then a status line in lower case",
       "HTTP/1.1 100 Continue\r\n\r\nhttp/1.1 200 OK\r\n" + kNaming +
           "keep.bin\r\nContent-Length: 5\r\n\r\nlower",
       0, "keep.bin", "lower", ""},
      // After the final block, header lines are trailers, however they look.
      {"a trailer named like a status line",
       chunked_head + kNaming + "keep.bin\r\n\r\n5\r\nchunk\r\n0\r\nHTTP/x: 1\r\n\r\n", 0,
       "keep.bin", "chunk", ""},
      {"a trailer named like a status line, no naming line",
       chunked_head + "\r\n5\r\nchunk\r\n0\r\nHTTP/1.1: 200\r\n" + kNaming + "keep.bin\r\n\r\n",
       ZELTOURL_FILE_ERROR, "", "", chunked_head + "\r\nchunk"},
      // Trailers have never been part of the capture, and they name no file.
      {"a naming line only in a trailer",
       chunked_head + "Trailer: Content-disposition\r\n\r\n5\r\nchunk\r\n0\r\n" + kNaming +
           "keep.bin\r\n\r\n",
       ZELTOURL_FILE_ERROR, "", "", chunked_head + "Trailer: Content-disposition\r\n\r\nchunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(kept.c_str());
    std::remove(dir.File("first.bin").c_str());
    server.SetReply(Reply{c.reply});
    EXPECT_EQ(Download(), c.result);
    if (c.result == 0) {
      EXPECT_EQ(ReadFile(dir.File(c.saved)), c.file);
      EXPECT_EQ(ReadFile(out), dir.File(c.saved));
    } else {
      EXPECT_EQ(ReadFile(out), c.capture);
    }
  }
}

// Over 1 MiB of parameters goes with "Expect: 100-continue"; a server that
// refuses the expectation gets the request again on the same transfer, and
// its second reply is a reply of its own, however the first one ended.
TEST_F(DownloadFilesTest, ARequestSentAgainAfterARefusedExpectationGetsAReplyOfItsOwn) {
  const std::string parameters = "file=" + std::string(std::size_t{1} << 20, 'p');
  struct Case {
    const char* what;
    std::string refusal;  // the answer to the first request's head
    std::string reply;    // the answer to the request sent again
    int32_t result;
    bool saved;  // the body is in keep.bin and out.txt holds its path
  };
  const std::string refused = "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n";
  const std::string chunked_refusal =
      "HTTP/1.1 417 Expectation Failed\r\nTransfer-Encoding: chunked\r\n"
      "\r\n0\r\nX-Trailer: of the refusal\r\n\r\n";
  const std::string naming_refusal =
      "HTTP/1.1 417 Expectation Failed\r\n" + kNaming + "refused.bin\r\nContent-Length: 0\r\n\r\n";
  const std::string named = HttpReply(200, "the body", {kNaming + "keep.bin"}).bytes;
  const std::vector<Case> cases = {
      {"then a 200 that names its file", refused, named, 0, true},
      {"then a 404", refused, HttpReply(404, "not here", {kNaming + "keep.bin"}).bytes, 0, false},
      {"then a 200 without a naming line", refused, HttpReply(200, "unnamed").bytes,
       ZELTOURL_FILE_ERROR, false},
      // What the refusal said names nothing: it answers a request given up.
      {"with a naming line, then a 200 without one", naming_refusal,
       HttpReply(200, "unnamed").bytes, ZELTOURL_FILE_ERROR, false},
      {"with a naming line, then a 200 that names another file", naming_refusal, named, 0, true},
      {"chunked, with a trailer, then a 200 that names its file", chunked_refusal, named, 0, true},
      {"then a 100 Continue and a 200 that names its file", refused,
       "HTTP/1.1 100 Continue\r\n\r\n" + named, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.SetHeadAnswer([&c](const testing_support::Request& request) -> std::optional<Reply> {
      if (request.Header("expect").empty()) {
        return std::nullopt;
      }
      return Reply{c.refusal};
    });
    server.SetReply(Reply{c.reply});
    // libcurl waits a second for the answer to its head before it sends
    // the body anyway; on a loaded machine the 417 can come later than
    // that, and then no request is sent again. Such a try shows as other
    // than two requests, and is made again, a few times at most.
    int32_t result = -2;
    bool sent_again = false;
    for (int attempt = 0; attempt < 4 && !sent_again; ++attempt) {
      WriteFile(kept, "the good copy");
      const std::size_t before = server.requests().size();
      result = QelUrlDownloadKT("", 0, "", "", server.Url("/dl").c_str(), parameters.c_str(),
                                out.c_str());
      const std::vector<testing_support::Request> seen = server.requests();
      sent_again = seen.size() == before + 2 && seen.back().body == parameters;
    }
    ASSERT_TRUE(sent_again) << "the refusal never reached libcurl within its wait";
    EXPECT_EQ(result, c.result);
    const std::string body = c.reply.substr(c.reply.rfind("\r\n\r\n") + 4);
    if (c.saved) {
      EXPECT_EQ(ReadFile(kept), body);
      EXPECT_EQ(ReadFile(out), kept);
    } else {
      EXPECT_EQ(ReadFile(kept), "the good copy");
      // Every block as it came, then the body of the last reply.
      const std::string refusal_head = c.refusal.substr(0, c.refusal.find("\r\n\r\n") + 4);
      EXPECT_EQ(ReadFile(out), refusal_head + c.reply);
    }
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"keep.bin", "out.txt"}));
  }
}

TEST_F(DownloadFilesTest, ALinkAtTheOutputFileIsFollowedAndKept) {
  TempDir elsewhere;
  const std::string target = elsewhere.File("real-out.txt");
  ASSERT_EQ(symlink(target.c_str(), out.c_str()), 0);
  server.SetReply(HttpReply(200, "linked body", {kNaming + "keep.bin"}));
  ASSERT_EQ(Download(), 0);
  struct stat link {};
  ASSERT_EQ(lstat(out.c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(ReadFile(target), kept);
  EXPECT_EQ(ReadFile(kept), "linked body");
  EXPECT_EQ(elsewhere.List(), (std::vector<std::string>{"real-out.txt"}));

  // A failure leaves the capture behind the link, the link in place.
  server.SetReply(HttpReply(404, "missing"));
  ASSERT_EQ(Download(), 0);
  EXPECT_EQ(ReadFile(target), HttpReply(404, "missing").bytes);
  ASSERT_EQ(lstat(out.c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
}

TEST_F(DownloadFilesTest, ANameThatIsTheOutputFilesOwnEntryIsRefused) {
  TempDir elsewhere;
  const std::string target = elsewhere.File("real-out.txt");
  const std::string link_out = dir.File("link-out.txt");
  ASSERT_EQ(symlink(target.c_str(), link_out.c_str()), 0);
  ASSERT_EQ(link(out.c_str(), out.c_str()), -1);  // out does not exist yet
  WriteFile(out, "");
  ASSERT_EQ(link(out.c_str(), dir.File("hard-out.txt").c_str()), 0);
  struct Case {
    std::string sFileOut;
    std::string name;
  };
  const std::vector<Case> cases = {
      {out, "out.txt"},                       // the same text
      {dir.File("hard-out.txt"), "out.txt"},  // another path to the same file
      {link_out, "link-out.txt"},             // the link at sFileOut itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sFileOut + " named " + c.name);
    const std::string reply = HttpReply(200, "the body", {kNaming + c.name}).bytes;
    server.SetReply(Reply{reply});
    EXPECT_EQ(Download(c.sFileOut), ZELTOURL_FILE_ERROR);
    EXPECT_EQ(ReadFile(c.sFileOut), reply);
  }
  struct stat status {};
  ASSERT_EQ(lstat(link_out.c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"hard-out.txt", "link-out.txt", "out.txt"}));
}

TEST_F(DownloadFilesTest, ReplacedFilesKeepTheirPermissionBits) {
  const mode_t old_umask = umask(022);
  WriteFile(kept, "old");
  WriteFile(out, "old");
  ASSERT_EQ(chmod(kept.c_str(), 0600), 0);
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);
  server.SetReply(HttpReply(200, "private", {kNaming + "keep.bin"}));
  ASSERT_EQ(Download(), 0);
  EXPECT_EQ(ReadFile(kept), "private");
  EXPECT_EQ(Mode(kept), 0600U);
  EXPECT_EQ(Mode(out), 0640U);
  // A new file takes the umask, as any file the host creates.
  server.SetReply(HttpReply(200, "new", {kNaming + "fresh.bin"}));
  ASSERT_EQ(Download(), 0);
  EXPECT_EQ(Mode(dir.File("fresh.bin")), 0644U);
  // The server's bytes never become a set-user-ID or set-group-ID program.
  ASSERT_EQ(chmod(kept.c_str(), 06755), 0);
  ASSERT_EQ(Mode(kept), 06755U);
  server.SetReply(HttpReply(200, "#!/bin/sh\n", {kNaming + "keep.bin"}));
  ASSERT_EQ(Download(), 0);
  EXPECT_EQ(Mode(kept), 0755U);
  umask(old_umask);
}

TEST_F(DownloadFilesTest, AnOutputThatIsNotARegularFileIsNeverSearched) {
  // /dev/zero would be searched for ever for the naming line.
  server.SetReply(HttpReply(200, "body", {"X-Nothing: here"}));
  for (const char* device : {"/dev/zero", "/dev/null"}) {
    EXPECT_EQ(Download(device), ZELTOURL_FILE_ERROR) << device;
  }
  server.SetReply(HttpReply(200, "body", {kNaming + "keep.bin"}));
  EXPECT_EQ(Download("/dev/null"), ZELTOURL_FILE_ERROR);
  EXPECT_FALSE(Exists(dir.File("keep.bin")));
}

TEST_F(DownloadFilesTest, ThePathIsWrittenAsItsBytes) {
  const std::string folder = dir.File("two\nlines\r");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  server.SetReply(HttpReply(200, "body", {kNaming + "keep.bin"}));
  ASSERT_EQ(Download(folder + "/out.txt"), 0);
  EXPECT_EQ(ReadFile(folder + "/out.txt"), folder + "/keep.bin");
  EXPECT_EQ(ReadFile(folder + "/keep.bin"), "body");
}

// A small file system of its own for a test; skipped where none can be
// mounted (it needs root).
class SmallDisk {
 public:
  SmallDisk(const std::string& path, const char* size) : path_(path) {
    mounted_ = mkdir(path.c_str(), 0700) == 0 &&
               mount("tmpfs", path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) {
      umount(path_.c_str());
    }
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST_F(DownloadFilesTest, ADiskThatFillsUpKeepsTheHeadersAndWhatCame) {
  const std::string small = dir.File("small");
  const SmallDisk disk(small, "2m");
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  }
  const std::string body(4 << 20, 'f');
  const std::string reply = HttpReply(200, body, {kNaming + "big.bin"}).bytes;
  const std::string headers = reply.substr(0, reply.find("\r\n\r\n") + 4);
  server.SetReply(Reply{reply});
  EXPECT_EQ(Download(small + "/out.txt"), CURLE_WRITE_ERROR);
  const std::string capture = ReadFile(small + "/out.txt");
  EXPECT_EQ(capture.substr(0, headers.size()), headers);
  EXPECT_EQ(reply.compare(0, capture.size(), capture), 0);
  EXPECT_EQ(testing_support::ListFolder(small), std::vector<std::string>{"out.txt"});
}

TEST_F(DownloadFilesTest, ADownloadNeedsRoomForItsBodyOnce) {
  const std::string small = dir.File("small");
  const SmallDisk disk(small, "36m");
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  }
  const std::string body(24 << 20, 'z');
  server.SetReply(HttpReply(200, body, {kNaming + "big.bin"}));
  EXPECT_EQ(Download(small + "/out.txt"), 0);
  EXPECT_TRUE(ReadFile(small + "/big.bin") == body);
  EXPECT_EQ(ReadFile(small + "/out.txt"), small + "/big.bin");
}

TEST_F(DownloadFilesTest, AFifoThatIsDrainedIsNeverOpenedForReading) {
  const std::string fifo = dir.File("out.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A reader that drains whatever is written, for as long as the test runs.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    char block[4096];
    while (fd >= 0 && !done) {
      pollfd wait{fd, POLLIN, 0};
      if (poll(&wait, 1, 50) > 0 && read(fd, block, sizeof block) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    close(fd);
  });
  struct Case {
    const char* what;
    Reply reply;
    int32_t result;
  };
  const std::vector<Case> cases = {
      {"200, named", HttpReply(200, "body", {kNaming + "keep.bin"}), ZELTOURL_FILE_ERROR},
      {"200, no naming line", HttpReply(200, "body"), ZELTOURL_FILE_ERROR},
      {"404", HttpReply(404, "gone"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.SetReply(c.reply);
    std::string why;
    EXPECT_EQ(
        DownloadInOwnProcess({"", "", 0, server.Url("/dl"), fifo}, std::chrono::seconds(20), &why),
        c.result)
        << why;
  }
  done = true;
  reader.join();
  EXPECT_EQ(dir.List(), std::vector<std::string>{"out.fifo"});
}

TEST_F(DownloadFilesTest, AFifoThatNobodyReadsFailsAtOnce) {
  const std::string fifo = dir.File("out.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  server.SetReply(HttpReply(200, "body", {kNaming + "keep.bin"}));
  std::string why;
  EXPECT_EQ(
      DownloadInOwnProcess({"", "", 0, server.Url("/dl"), fifo}, std::chrono::seconds(20), &why),
      ZELTOURL_FILE_ERROR)
      << why;
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"out.fifo"});
}

TEST_F(DownloadFilesTest, TheOutputFileKeepsItsIdentity) {
  const std::string hard = dir.File("hard-link.txt");
  WriteFile(out, "old");
  WriteFile(kept, "old");
  ASSERT_EQ(link(out.c_str(), hard.c_str()), 0);
  ASSERT_EQ(chmod(out.c_str(), 0604), 0);
  // As root, the files belong to other users, as a host's files may.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(out.c_str(), 1234, 2345), 0);
    ASSERT_EQ(chown(kept.c_str(), 3456, 4567), 0);
  }
  struct stat before {};
  ASSERT_EQ(stat(out.c_str(), &before), 0);
  server.SetReply(HttpReply(200, "new body", {kNaming + "keep.bin"}));
  ASSERT_EQ(Download(), 0);
  EXPECT_EQ(ReadFile(out), kept);
  EXPECT_EQ(ReadFile(hard), kept);
  struct stat after {};
  ASSERT_EQ(stat(out.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2U);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(ReadFile(kept), "new body");
  if (root) {
    struct stat replaced {};
    ASSERT_EQ(stat(kept.c_str(), &replaced), 0);
    EXPECT_EQ(replaced.st_uid, 3456U);
    EXPECT_EQ(replaced.st_gid, 4567U);
  }
}

// Fills the disk that holds filler until only room bytes, a whole number of
// pages, stay free.
void FillLeaving(const std::string& filler, off_t room) {
  const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(1 << 16, 'f');
  for (int i = 0; i < 1 << 16 && write(fd, block.data(), block.size()) > 0; ++i) {
  }
  const off_t size = lseek(fd, 0, SEEK_END);
  ASSERT_GE(size, room);
  ASSERT_EQ(ftruncate(fd, size - room), 0);
  close(fd);
}

TEST_F(DownloadFilesTest, ABodyThatArrivedWholeIsNeverDeleted) {
  const std::string small = dir.File("small");
  const SmallDisk disk(small, "1m");
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  }
  const off_t page = sysconf(_SC_PAGESIZE);
  const std::string body(25 * page, 'w');
  const Reply reply = HttpReply(200, body, {kNaming + "keep.bin"});
  ASSERT_LT(reply.bytes.size() - body.size(), static_cast<std::size_t>(page));
  const std::string small_out = small + "/out.txt";

  {
    SCOPED_TRACE("sFileOut a link into a full disk, the body saved on another");
    WriteFile(small_out, "");
    ASSERT_EQ(symlink(small_out.c_str(), out.c_str()), 0);
    FillLeaving(small + "/filler", page);  // room for the headers only
    server.SetReply(reply);
    EXPECT_EQ(Download(), 0);
    EXPECT_TRUE(ReadFile(kept) == body);
    EXPECT_EQ(ReadFile(small_out), kept);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"keep.bin", "out.txt", "small"}));
    std::remove(out.c_str());
    std::remove(small_out.c_str());
  }
  {
    SCOPED_TRACE("one disk with room for exactly the headers and the body");
    FillLeaving(small + "/filler", page + static_cast<off_t>(body.size()));
    EXPECT_EQ(Download(small_out), 0);
    EXPECT_TRUE(ReadFile(small + "/keep.bin") == body);
    EXPECT_EQ(ReadFile(small_out), small + "/keep.bin");
    std::remove((small + "/keep.bin").c_str());
    std::remove(small_out.c_str());
  }
  {
    SCOPED_TRACE("a body that can be neither placed nor put back stays in its own file");
    // sFileOut a link into the full disk, the body's folder on another.
    std::remove(kept.c_str());
    ASSERT_EQ(mkdir(kept.c_str(), 0700), 0);
    WriteFile(small_out, "");
    ASSERT_EQ(symlink(small_out.c_str(), out.c_str()), 0);
    FillLeaving(small + "/filler", page);
    const testing_support::TraceCapture trace;
    EXPECT_EQ(Download(), ZELTOURL_FILE_ERROR);
    std::vector<std::string> names = dir.List();
    ASSERT_EQ(names.size(), 4U);
    ASSERT_EQ(names[0].rfind(".zeltourl-", 0), 0U) << names[0];
    const std::string temp = dir.File(names[0]);
    EXPECT_TRUE(ReadFile(temp) == body);
    EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end()),
              (std::vector<std::string>{"keep.bin", "out.txt", "small"}));
    const std::string capture = ReadFile(small_out);
    EXPECT_EQ(reply.bytes.compare(0, capture.size(), capture), 0);
    if (ZELTOURL_TRACE) {
      ASSERT_FALSE(trace.messages().empty());
      EXPECT_EQ(trace.messages().back(),
                "QelUrlDownloadKT: file temporaneo conservato :: " + temp + "\n");
    }
  }
}

// A body whose every 16 bytes say where they are, so that a byte repeated,
// left out or put elsewhere shows.
std::string NumberedBody(std::size_t size) {
  std::string body;
  body.reserve(size + 16);
  char line[32];
  while (body.size() < size) {
    std::snprintf(line, sizeof line, "%015zu\n", body.size());
    body += line;
  }
  body.resize(size);
  return body;
}

// Where a reply that filled its disk went: how much of the body follows
// the headers in sFileOut, and how far the file kept beside it reaches.
// Each must hold the body's own bytes in place; the kept file may begin
// with room given back, zeros, where sFileOut holds those bytes.
struct WhatReachedTheDisk {
  std::size_t in_capture = 0;
  std::size_t kept = 0;
  int kept_files = 0;
};

WhatReachedTheDisk CheckWhatReachedTheDisk(const std::string& folder, const std::string& capture,
                                           const std::string& reply) {
  WhatReachedTheDisk found;
  const std::size_t head = reply.find("\r\n\r\n") + 4;
  const std::string body = reply.substr(head);
  EXPECT_TRUE(reply.compare(0, capture.size(), capture) == 0)
      << "sFileOut is not the reply's start";
  found.in_capture = capture.size() > head ? capture.size() - head : 0;
  for (const std::string& name : testing_support::ListFolder(folder)) {
    if (name.rfind(".zeltourl-", 0) != 0) {
      continue;
    }
    const std::string kept = ReadFile(folder + "/" + name);
    std::remove((folder + "/" + name).c_str());
    ++found.kept_files;
    EXPECT_LE(kept.size(), body.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < kept.size() && i < body.size(); ++i) {
      if (kept[i] != body[i] && (kept[i] != '\0' || i >= found.in_capture)) {
        ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0U) << name << " holds bytes of the body out of place";
    found.kept = std::max(found.kept, kept.size());
  }
  return found;
}

// fallocate as the file systems that punch no holes (vfat, exFAT, NFSv3)
// answer it, while refuse_punching is set.
std::atomic<bool> refuse_punching{false};

}  // namespace

extern "C" int fallocate(int fd, int mode, off_t offset, off_t length) {
  if (refuse_punching.load() && (mode & FALLOC_FL_PUNCH_HOLE) != 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return static_cast<int>(syscall(SYS_fallocate, fd, mode, offset, length));
}

namespace {

// A body that fills its disk moves into sFileOut, not copied, where the
// two share the disk, so that what reached the disk stays, in order; what
// can't be moved stays in a file of its own, whole.
TEST_F(DownloadFilesTest, AFullDiskSharedWithTheOutputFileKeepsEveryByteThatReachedIt) {
  const std::string small = dir.File("small");
  const std::string other = dir.File("other");
  const SmallDisk disk(small, "16m");
  const SmallDisk other_disk(other, "16m");
  if (!disk.mounted() || !other_disk.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  }
  const off_t page = sysconf(_SC_PAGESIZE);
  const off_t mib = off_t{1} << 20;
  struct Case {
    std::string what;
    off_t room;        // free on the body's disk
    off_t other_room;  // free on another disk that holds sFileOut, or 0: none
    bool punching;     // the file system gives room back
  };
  std::vector<Case> cases;
  // From a disk full but for the headers' page to a write that fails at a
  // buffer's edge, and a few MiB.
  for (const off_t pages : {1, 2, 3, 4, 8, 16, 33}) {
    cases.push_back({std::to_string(pages) + " pages free", pages * page, 0, true});
  }
  cases.push_back({"4 MiB free", 4 * mib, 0, true});
  cases.push_back({"sFileOut on another full disk", mib + 10 * page, 16 * page, true});
  cases.push_back({"no holes punched, 1 MiB free", mib, 0, false});
  const std::string small_out = small + "/out.txt";
  const std::string other_out = other + "/out.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = NumberedBody(static_cast<std::size_t>(c.room + 2 * mib));
    const Reply reply = HttpReply(200, body, {kNaming + "keep.bin"});
    server.SetReply(reply);
    if (c.other_room > 0) {
      WriteFile(other_out, "");
      ASSERT_EQ(symlink(other_out.c_str(), small_out.c_str()), 0);
      FillLeaving(other + "/filler", c.other_room);
    }
    FillLeaving(small + "/filler", c.room);
    refuse_punching = !c.punching;
    const int32_t result = Download(small_out);
    refuse_punching = false;
    EXPECT_EQ(result, CURLE_WRITE_ERROR);
    const std::string capture = ReadFile(c.other_room > 0 ? other_out : small_out);
    const WhatReachedTheDisk found = CheckWhatReachedTheDisk(small, capture, reply.bytes);
    // All the body's disk took but the rest of the headers' page, and
    // stayed.
    EXPECT_GE(std::max(found.in_capture, found.kept) + static_cast<std::size_t>(page),
              static_cast<std::size_t>(c.room - page));
    if (c.other_room == 0 && c.punching) {
      EXPECT_EQ(found.kept_files, 0) << "the move stopped halfway";
    }
    for (const std::string& name : testing_support::ListFolder(small)) {
      EXPECT_TRUE(name == "filler" || name == "out.txt") << name;
    }
    std::remove(small_out.c_str());
    std::remove(other_out.c_str());
    std::remove((other + "/filler").c_str());
  }
}

// A body that arrived apart and goes back after the headers, on a disk
// with room for it once and no more than a few pages.
TEST_F(DownloadFilesTest, ABodyPutBackIntoTheOutputFileNeedsNoRoomForASecondCopy) {
  const std::string small = dir.File("small");
  const SmallDisk disk(small, "4m");
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  }
  const off_t page = sysconf(_SC_PAGESIZE);
  const std::string body(64 * page, 'm');
  const std::string head = "HTTP/1.1 200 OK\r\n" + kNaming + "keep.bin\r\nContent-Length: ";
  const std::string small_out = small + "/out.txt";
  struct Case {
    const char* what;
    std::string reply;
    bool folder;  // keep.bin is a folder, which the body can't replace
    int32_t result;
  };
  const std::vector<Case> cases = {
      {"a body cut short", head + std::to_string(body.size() + 1) + "\r\n\r\n" + body, false,
       CURLE_PARTIAL_FILE},
      {"a destination that is a folder", head + std::to_string(body.size()) + "\r\n\r\n" + body,
       true, ZELTOURL_FILE_ERROR},
  };
  for (const Case& c : cases) {
    for (const off_t more : {0, 1, 2, 4}) {
      SCOPED_TRACE(std::string(c.what) + ", pages more: " + std::to_string(more));
      if (c.folder) {
        ASSERT_EQ(mkdir((small + "/keep.bin").c_str(), 0700), 0);
      }
      server.SetReply(Reply{c.reply});
      FillLeaving(small + "/filler", page + static_cast<off_t>(body.size()) + more * page);
      EXPECT_EQ(Download(small_out), c.result);
      EXPECT_TRUE(ReadFile(small_out) == c.reply);
      std::vector<std::string> expected = {"filler", "out.txt"};
      if (c.folder) {
        expected.insert(expected.begin() + 1, "keep.bin");
      }
      EXPECT_EQ(testing_support::ListFolder(small), expected);
      rmdir((small + "/keep.bin").c_str());
      std::remove(small_out.c_str());
    }
  }
}

// The free room of the file system that holds path, in bytes.
std::uint64_t FreeRoom(const std::string& path) {
  struct statvfs info {};
  EXPECT_EQ(statvfs(path.c_str(), &info), 0);
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

TEST_F(DownloadFilesTest, AnAnnouncedLengthTakesNoRoomThatNoBytesFill) {
  const std::string small = dir.File("small");
  const SmallDisk disk(small, "8m");
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  }
  const std::uint64_t before = FreeRoom(small);
  {
    SCOPED_TRACE("a server that announces 8 MB, sends 10 bytes and waits");
    Reply liar{"HTTP/1.1 200 OK\r\n" + kNaming + "keep.bin\r\nContent-Length: 8000000\r\n\r\n" +
               "ten bytes!"};
    liar.hold = std::chrono::milliseconds(1500);
    server.SetReply(liar);
    int32_t result = 0;
    std::thread call([&] { result = Download(small + "/out.txt"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // Room is set aside only a little ahead of what came.
    EXPECT_GE(FreeRoom(small) + (std::uint64_t{2} << 20), before);
    call.join();
    EXPECT_EQ(result, CURLE_PARTIAL_FILE);
    EXPECT_EQ(testing_support::ListFolder(small), std::vector<std::string>{"out.txt"});
  }
  {
    SCOPED_TRACE("a body cut short that fits the disk is kept whole");
    const SmallDisk tiny(dir.File("tiny"), "1m");
    ASSERT_TRUE(tiny.mounted());
    const std::string came(200 << 10, 'c');
    const std::string head =
        "HTTP/1.1 200 OK\r\n" + kNaming + "keep.bin\r\nContent-Length: 921600\r\n\r\n";
    server.SetReply(Reply{head + came});
    EXPECT_EQ(Download(dir.File("tiny") + "/out.txt"), CURLE_PARTIAL_FILE);
    EXPECT_TRUE(ReadFile(dir.File("tiny") + "/out.txt") == head + came);
    EXPECT_EQ(testing_support::ListFolder(dir.File("tiny")), std::vector<std::string>{"out.txt"});
  }
}

TEST_F(DownloadFilesTest, ABodyThatFillsItsDiskIsCapturedWholeWhereSFileOutHasRoom) {
  const std::string roomy = dir.File("roomy");
  const std::string full = dir.File("full");
  const SmallDisk roomy_disk(roomy, "2m");
  const SmallDisk full_disk(full, "256k");
  if (!roomy_disk.mounted() || !full_disk.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  }
  // sFileOut leads to the disk with room; the body's folder is the other.
  const std::string link_out = full + "/out.txt";
  ASSERT_EQ(symlink((roomy + "/out.txt").c_str(), link_out.c_str()), 0);
  WriteFile(full + "/keep.bin", "the good copy");
  const Reply reply = HttpReply(200, std::string(512 << 10, 'b'), {kNaming + "keep.bin"});
  server.SetReply(reply);
  EXPECT_EQ(Download(link_out), ZELTOURL_FILE_ERROR);
  EXPECT_TRUE(ReadFile(roomy + "/out.txt") == reply.bytes);
  EXPECT_EQ(ReadFile(full + "/keep.bin"), "the good copy");
  EXPECT_EQ(testing_support::ListFolder(full), (std::vector<std::string>{"keep.bin", "out.txt"}));
  EXPECT_EQ(testing_support::ListFolder(roomy), std::vector<std::string>{"out.txt"});
}

}  // namespace
