// Failures from outside and load: every result code and every file checked.
#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZELTOurl.h"
#include "support/files.h"
#include "support/lease_holder.h"
#include "support/operations.h"
#include "support/reference_server.h"
#include "support/test_server.h"
#include "support/tls_server.h"
#include "support/trace_capture.h"

namespace {

using testing_support::AllByteValues;
using testing_support::Exists;
using testing_support::HttpReply;
using testing_support::kOperations;
using testing_support::Operation;
using testing_support::ReadFile;
using testing_support::Reply;
using testing_support::Request;
using testing_support::Stored;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::UnusedPort;
using testing_support::WriteFile;

// An empty host, the default, means a direct connection.
struct Proxy {
  std::string host;
  int32_t port = 0;
};

// The operation called for url through proxy, attaching attachment where it
// sends a file; parameters are its sParameters, or the message's sKey.
int32_t Call(const Operation& operation, const std::string& url, const std::string& attachment,
             const std::string& out, const Proxy& proxy = {},
             const std::string& parameters = "file=report.pdf") {
  testing_support::CallArguments call;
  call.proxy = proxy.host;
  call.port = proxy.port;
  call.url = url;
  call.parameters = parameters;
  call.attachment = attachment;
  call.out = out;
  return testing_support::Call(operation, call);
}

// Gives each test a scripted server, a temporary folder, a small file to attach and a path for the
// response. The derived fixtures below build on the same members.
class ReliabilityTest : public ::testing::Test {
 protected:
  // The body runs after all members are initialized, so attachment is usable here although it is
  // declared further down. Being in the constructor, it also runs for fixtures that override SetUp
  // without calling the base.
  ReliabilityTest() { WriteFile(attachment, "attached bytes\n"); }

  TestServer server;
  TempDir dir;
  // Both paths come from dir, which therefore has to be declared before them.
  const std::string attachment = dir.File("attachment.txt");
  const std::string out = dir.File("out.txt");
};

TEST_F(ReliabilityTest, SixteenThreadsCallingAllOperationsAtOnce) {
  // Each request names what it wants; the reply is derived from it, so that
  // any reply reaching the wrong call or file shows.
  server.SetHandler([](const Request& request) {
    // A form body ends with its id: "id=3-17" yields "3-17", the reply "reply for 3-17" and the
    // file name 3-17.bin. Multipart requests are identified by body size instead.
    const bool form = request.Header("content-type") == "application/x-www-form-urlencoded";
    const std::size_t at = form ? request.body.find("id=") : std::string::npos;
    const std::string id = at == std::string::npos
                               ? "multipart-" + std::to_string(request.body.size())
                               : request.body.substr(at + 3);
    return HttpReply(200, "reply for " + id + "\n",
                     {"Content-disposition: filename=" + id + ".bin"});
  });
  constexpr int kThreads = 16;
  constexpr int kCalls = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own folder because an operation that saves under the server's name
      // puts that file beside its out file.
      const std::string folder = dir.File("t" + std::to_string(t));
      mkdir(folder.c_str(), 0755);
      const std::string file = folder + "/out.txt";
      for (int i = 0; i < kCalls; ++i) {
        // Taking the index modulo the table size walks through the operations in turn, so
        // different ones overlap across threads.
        const Operation& operation = kOperations[i % std::size(kOperations)];
        // Thread and call number together make the id unique: call 17 of thread 3 sends "3-17".
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        const int32_t result = Call(operation, server.Url(), attachment, file, {}, "id=" + id);
        bool ok = result == 0;
        if (operation.stored == Stored::kSavedPath) {
          // For this kind the out file holds the path of the saved file, and the reply body is in
          // the file at that path.
          ok = ok && ReadFile(file) == folder + "/" + id + ".bin" &&
               ReadFile(folder + "/" + id + ".bin") == "reply for " + id + "\n";
        } else if (operation.stored == Stored::kBody) {
          ok = ok && ReadFile(file) == "reply for " + id + "\n";
        } else {
          // The multipart size is not known here, so only the fixed start of the reply is
          // compared.
          ok = ok && ReadFile(file).rfind("reply for multipart-", 0) == 0;
        }
        if (!ok) {
          ++failures;
        }
      }
    });
  }
  // The threads use failures, dir and server by reference, so all must finish before the totals
  // are read and those objects go away.
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  // 16 threads with 100 calls each make 1600 requests; a repeated or dropped request would change
  // the count.
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kCalls));
}

TEST_F(ReliabilityTest, TheServerResettingTheConnectionMidReply) {
  Reply reply = HttpReply(200, std::string(100000, 'r'), {"Content-disposition: filename=r.bin"});
  // The body is far larger than the headers, so half of the reply still holds every header and a
  // good part of the body.
  reply.bytes.resize(reply.bytes.size() / 2);
  reply.reset = true;
  server.SetReply(reply);
  for (const Operation& operation : kOperations) {
    SCOPED_TRACE(operation.name);
    // Removes the previous operation's output, which could otherwise pass for this one's.
    std::remove(out.c_str());
    const int32_t result = Call(operation, server.Url(), attachment, out);
    // Either code is right: libcurl may see the reset itself or just find the body shorter than
    // announced.
    EXPECT_TRUE(result == CURLE_RECV_ERROR || result == CURLE_PARTIAL_FILE) << result;
    const std::string header_end = "\r\n\r\n";
    const std::string body = reply.bytes.substr(reply.bytes.find(header_end) + 4);
    if (operation.stored == Stored::kSavedPath) {
      // A 200 cut short is not unpacked: the capture keeps all that came.
      const std::string capture = ReadFile(out);
      // The capture must be a prefix of what was sent. An empty capture would satisfy that too, so
      // the next check asks for at least one byte past the blank line that ends the headers.
      EXPECT_EQ(reply.bytes.compare(0, capture.size(), capture), 0);
      EXPECT_GT(capture.size(), reply.bytes.find(header_end) + 4);
      EXPECT_FALSE(testing_support::Exists(dir.File("r.bin")));
    } else {
      const std::string stored = ReadFile(out);
      // How much arrives before the reset varies. What is stored must be shorter than the full
      // body and consist of body bytes alone.
      EXPECT_LT(stored.size(), 100000U);
      EXPECT_EQ(std::string(stored.size(), 'r'), stored);
    }
  }
}

TEST_F(ReliabilityTest, AServerThatNeverAnswersUntilTheTestEndsIt) {
  // The library sets no time-out of its own; the server here gives up after
  // the bound this test sets, and every call then reports the empty reply.
  Reply silent{"", true};
  // Each operation waits out this time, so the test lasts at least 700 ms per entry in
  // kOperations.
  silent.hold = std::chrono::milliseconds(700);
  server.SetReply(silent);
  for (const Operation& operation : kOperations) {
    SCOPED_TRACE(operation.name);
    EXPECT_EQ(Call(operation, server.Url(), attachment, out), CURLE_GOT_NOTHING);
    EXPECT_EQ(ReadFile(out), "");
  }
}

TEST_F(ReliabilityTest, AProxyThatRefusesConnections) {
  for (const Operation& operation : kOperations) {
    SCOPED_TRACE(operation.name);
    EXPECT_EQ(Call(operation, server.Url(), attachment, out, {"127.0.0.1", UnusedPort()}),
              CURLE_COULDNT_CONNECT);
    EXPECT_EQ(ReadFile(out), "");
  }
  // The URL points at a working server, so zero connections prove that no call fell back to going
  // direct.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(ReliabilityTest, AProxyThatAnswers407) {
  // A second server acts as the proxy; the fixture's own server takes no part.
  TestServer proxy;
  const Reply refusal =
      HttpReply(407, "<h1>credentials, please</h1>\n",
                {"Proxy-Authenticate: Basic realm=\"x\"", "Content-disposition: filename=no.bin"});
  proxy.SetReply(refusal);
  for (const Operation& operation : kOperations) {
    SCOPED_TRACE(operation.name);
    // For a plain http URL the proxy's refusal is an ordinary reply, so the call reports success
    // and stores it.
    EXPECT_EQ(
        Call(operation, "http://origin.invalid/", attachment, out, {"127.0.0.1", proxy.port()}), 0);
    const std::string page = "<h1>credentials, please</h1>\n";
    if (operation.stored == Stored::kSavedPath) {
      // Only the status differs from a reply that would be unpacked: the 407 names a file too, yet
      // the capture stays whole, with status line, headers and page.
      EXPECT_EQ(ReadFile(out), refusal.bytes);
    } else if (operation.stored == Stored::kBody) {
      EXPECT_EQ(ReadFile(out), page);
    } else {
      // The remaining kind of operation stores the page's final "\n" as "\r\n".
      EXPECT_EQ(ReadFile(out), "<h1>credentials, please</h1>\r\n");
    }
  }
  EXPECT_FALSE(Exists(dir.File("no.bin")));
}

// Runs an operation in a child process whose files may not grow past
// `limit` bytes, as on a full disk; returns its result.
int32_t CallWithFileSizeLimit(rlim_t limit, const std::function<int32_t()>& call) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) {
    // Results of -99 and -98 stand for failures of this helper: no pipe, or no result from the
    // child. libcurl's codes are not negative, so neither can be taken for one.
    return -99;
  }
  // The child gets a copy of the calling thread alone, so the scripted server goes on answering
  // from the parent. Files the child writes are visible to the parent; its changes to memory are
  // not.
  const pid_t pid = fork();
  if (pid == 0) {
    // By default this signal kills the process at the first write past the limit. Ignored, it lets
    // the write fail with an error that the call can report.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit bound{limit, limit};
    // The limit lasts for the life of the process, which is why it is set in the child and not in
    // the test itself.
    setrlimit(RLIMIT_FSIZE, &bound);
    const int32_t result = call();
    (void)!write(pipe_ends[1], &result, sizeof result);
    // Leaves without running exit handlers or static destructors and without flushing stdio
    // buffers copied from the parent, which would print their text twice.
    _exit(0);
  }
  // While the parent held this end open, the read below would wait forever if the child died
  // before writing. With it closed, the read returns 0 bytes and the result becomes -98.
  close(pipe_ends[1]);
  int32_t result = -99;
  if (read(pipe_ends[0], &result, sizeof result) != sizeof result) {
    result = -98;
  }
  close(pipe_ends[0]);
  // Collects the child's exit status so that it does not linger as a zombie.
  waitpid(pid, nullptr, 0);
  return result;
}

TEST_F(ReliabilityTest, AFullDiskDuringTheCapture) {
  // The body is 4 MiB and the limit below 1 MiB, so the write has to fail partway through the
  // transfer.
  const std::string body(4 << 20, 'b');
  server.SetReply(HttpReply(200, body, {"Content-disposition: filename=big.bin"}));
  for (const Operation& operation : kOperations) {
    SCOPED_TRACE(operation.name);
    std::remove(out.c_str());
    const int32_t result = CallWithFileSizeLimit(
        1 << 20, [&] { return Call(operation, server.Url(), attachment, out); });
    EXPECT_EQ(result, CURLE_WRITE_ERROR);
    if (operation.stored == Stored::kSavedPath) {
      // Not unpacked: the capture keeps the headers and what of the body
      // the disk took, and no file of the server's name is made.
      const std::string capture = ReadFile(out);
      // The body starts after the blank line; everything from there on must match the beginning of
      // the body that was sent.
      const std::size_t body_start = capture.find("\r\n\r\n") + 4;
      EXPECT_EQ(capture.rfind("HTTP/1.1 200 Scripted\r\n", 0), 0U);
      EXPECT_EQ(body.compare(0, capture.size() - body_start, capture, body_start), 0);
      EXPECT_FALSE(testing_support::Exists(dir.File("big.bin")));
    } else {
      // How much was kept is left open; the limit of 1,048,576 bytes is merely not exceeded.
      EXPECT_LE(ReadFile(out).size(), 1U << 20);
    }
  }
}

// Another process's lease on a file (Samba's kernel oplocks, the NFS
// server's delegations) holds an open of it until the lease is given up;
// a FIFO that nobody is at the other end of never holds the call.
TEST_F(ReliabilityTest, AFileUnderALeaseIsOpenedOnceTheLeaseIsGivenUp) {
  server.SetReply(HttpReply(200, "the reply", {"Content-disposition: filename=saved.bin"}));
  // An ordinary blocking open of such a FIFO would wait for the other end, so a call that returns
  // at all has avoided that.
  const std::string fifo = dir.File("unread.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const Operation& operation : kOperations) {
    SCOPED_TRACE(operation.name);
    {
      SCOPED_TRACE("sFileOut under a lease");
      WriteFile(out, "old");
      // The lease is taken after WriteFile, whose own open of the file would otherwise run into
      // it.
      testing_support::LeaseHolder holder(out);
      // Without a lease in place, the call would meet no obstacle and the checks below would prove
      // nothing.
      ASSERT_TRUE(holder.holding());
      EXPECT_EQ(Call(operation, server.Url(), attachment, out), 0);
      // Shows that the call's open did run into the lease and was not served some other way.
      EXPECT_TRUE(holder.GaveItUp());
      // A name sent by the server is resolved in the folder of the out file, hence the path beside
      // it.
      EXPECT_EQ(ReadFile(out),
                operation.stored == Stored::kSavedPath ? dir.File("saved.bin") : "the reply");
    }
    if (operation.attaches) {
      SCOPED_TRACE("the attachment under a lease");
      testing_support::LeaseHolder holder(attachment);
      ASSERT_TRUE(holder.holding());
      const std::size_t before = server.requests().size();
      EXPECT_EQ(Call(operation, server.Url(), attachment, out), 0);
      EXPECT_TRUE(holder.GaveItUp());
      const std::vector<Request> requests = server.requests();
      // The delayed open must lead to exactly one request, and the next check finds the
      // attachment's bytes in it.
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_NE(requests.back().body.find("attached bytes\n"), std::string::npos);
    }
    {
      SCOPED_TRACE("sFileOut a FIFO that nobody reads");
      const std::size_t before = server.requests().size();
      EXPECT_EQ(Call(operation, server.Url(), attachment, fifo), ZELTOURL_FILE_ERROR);
      // The out file is opened before anything is sent: when that fails, the server has seen no
      // request.
      EXPECT_EQ(server.requests().size(), before);
    }
    if (operation.attaches) {
      SCOPED_TRACE("the attachment a FIFO that nobody writes");
      const std::size_t before = server.requests().size();
      EXPECT_EQ(Call(operation, server.Url(), fifo, out), CURLE_READ_ERROR);
      // An attachment that cannot be read likewise ends the call before a request goes out.
      EXPECT_EQ(server.requests().size(), before);
    }
  }
}

TEST_F(ReliabilityTest, AnAttachmentDeletedBeforeItIsSentGoesAsItWas) {
  const std::string doomed = dir.File("doomed.bin");
  const std::string bytes(3 << 20, 'd');
  // Large enough that libcurl waits for the server's go-ahead before the body.
  server.SetHeadHook([&](const Request&) { std::remove(doomed.c_str()); });
  for (const Operation& operation : kOperations) {
    if (!operation.attaches) {
      continue;
    }
    SCOPED_TRACE(operation.name);
    // The hook deletes the file during each request, so it has to be written again for every
    // operation.
    WriteFile(doomed, bytes);
    // The attachment is opened when the call begins: removing its name
    // afterwards takes nothing from the request.
    EXPECT_EQ(Call(operation, server.Url(), doomed, out), CURLE_OK);
    ASSERT_FALSE(server.requests().empty());
    // All 3 MiB must be in the request, not just a part read before the name was removed.
    EXPECT_NE(server.requests().back().body.find(bytes), std::string::npos);
  }
}

// Counts the entries of /proc/self/fd except "." and "..". The descriptor that opendir itself
// holds is included, which does no harm because the counts are only compared with each other.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  DIR* fds = opendir("/proc/self/fd");
  while (dirent* entry = readdir(fds)) {
    count += entry->d_name[0] != '.';
  }
  closedir(fds);
  return count;
}

// The second field of statm is the resident set in pages; the first is read only to get past it.
// With 4096-byte pages, 2,500 resident pages give 10,240,000 bytes.
std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(ReliabilityTest, TenThousandCallsOfEachOperationLeaveNothingBehind) {
  // The peer is the reference server in a process of its own, so that this
  // process holds only what the library holds.
  TempDir root;
  TempDir logs;
  WriteFile(root.File("load.bin"), "served\n");
  testing_support::ReferenceServer peer(ZELTOURL_SERVER, root.path(), logs.File("log"));
  // An empty base address means that the peer did not start.
  ASSERT_NE(peer.base(), "");
  // Sanitizer runs set fewer calls: their own bookkeeping grows meanwhile.
  const char* configured = std::getenv("ZELTOURL_LOAD_CALLS");
  const int calls = configured != nullptr ? std::atoi(configured) : 10000;
  const testing_support::TraceSilence quiet;
  // Each round calls every operation once, and each nonzero result adds one to the returned count.
  const auto run = [&](int count) {
    int failures = 0;
    for (int i = 0; i < count; ++i) {
      for (const Operation& operation : kOperations) {
        failures +=
            Call(operation, peer.base() + "/download", attachment, out, {}, "file=load.bin") != 0;
      }
    }
    return failures;
  };
  ASSERT_EQ(run(200), 0);  // warm-up: caches, pools and the first allocations
  // Both readings are taken after the warm-up, so that one-time allocations do not count as
  // growth.
  const std::size_t descriptors = OpenDescriptors();
  const std::size_t resident = ResidentBytes();
  EXPECT_EQ(run(calls), 0);
  // Descriptors must match exactly, as even one left open would show.
  EXPECT_EQ(OpenDescriptors(), descriptors);
  // Memory is checked only at the default count. The 2 MiB allowance spread over 10,000 rounds is
  // about 209 bytes a round, so a steady leak above that fails.
  if (configured == nullptr) {
    EXPECT_LT(ResidentBytes(), resident + (std::size_t{2} << 20))
        << "resident memory grew from " << resident;
  }
  // The out file holds what the last call wrote, so this relies on the last entry of kOperations
  // being one that stores the saved path.
  EXPECT_EQ(ReadFile(out), dir.File("load.bin"));
  EXPECT_EQ(ReadFile(dir.File("load.bin")), "served\n");
}

// The folder holding WorkingDir is watched: nothing may appear in it.
class HostileServerTest : public ReliabilityTest {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir(working.c_str(), 0755), 0); }
  int32_t Download() {
    return QelUrlDownloadKT("", 0, "", "", server.Url().c_str(), "", capture.c_str());
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared
  // with a list.
  std::vector<std::string> Saved() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(working)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Runs after every test here: beside the working folder only the attachment may exist, so a file
  // saved outside "in" fails the test.
  void TearDown() override {
    std::vector<std::string> around = dir.List();
    EXPECT_EQ(around, (std::vector<std::string>{"attachment.txt", "in"}));
  }

  const std::string working = dir.File("in");
  // Tests in this fixture write here and not to the inherited out, which lies in the outer folder
  // and would trip TearDown.
  const std::string capture = working + "/out.txt";
};

TEST_F(HostileServerTest, HugeHeadersAndNames) {
  std::vector<std::string> many_lines;
  for (int i = 0; i < 10000; ++i) {
    many_lines.push_back("X-Line-" + std::to_string(i) + ": v");
  }
  std::vector<std::string> big_headers;
  for (int i = 0; i < 100; ++i) {
    big_headers.push_back("X-Big-" + std::to_string(i) + ": " + std::string(1000, 'h'));
  }
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    int32_t result;
  };
  std::vector<Case> cases = {
      {"10,000 header lines", many_lines, 0},
      {"100 KiB of headers", big_headers, 0},
      // libcurl refuses a header line this long as out of memory; the
      // transfer failed, so nothing is unpacked and the capture is kept.
      {"a naming line of 1 MiB",
       {"Content-disposition: filename=" + std::string(1 << 20, 'n')},
       CURLE_OUT_OF_MEMORY},
  };
  // Appended last, the naming header must be found behind all the other lines. The indexes depend
  // on the order of the table above.
  cases[0].headers.push_back("Content-disposition: filename=lines.bin");
  cases[1].headers.push_back("Content-disposition: filename=big.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.SetReply(HttpReply(200, "body", c.headers));
    EXPECT_EQ(Download(), c.result);
    if (c.result != 0) {
      // The kept capture still begins with the status line.
      EXPECT_EQ(ReadFile(capture).rfind("HTTP/1.1 200 Scripted\r\n", 0), 0U);
    }
  }
  // The cases share one folder, so a single look suffices: two saved files, the capture, and
  // nothing from the refused name.
  EXPECT_EQ(Saved(), (std::vector<std::string>{"big.bin", "lines.bin", "out.txt"}));
}

TEST_F(HostileServerTest, ControlCharactersAndEveryByteValue) {
  const std::string body = AllByteValues() + AllByteValues();
  // Linux file names exclude only '/' and NUL, so each of these is valid and must be used
  // unchanged, including the leading space, the trailing dot and a CR that does not end the header
  // line.
  const std::vector<std::string> names = {
      std::string("tab\there"), "esc\x1b[31m", "bell\x07",       "del\x7f",
      "cr\rin-the-middle",      "\xff\xfe",    " leading space", "trailing dot."};
  for (const std::string& name : names) {
    server.SetReply(HttpReply(200, body, {"Content-disposition: filename=" + name}));
    ASSERT_EQ(Download(), 0) << name;
    EXPECT_EQ(ReadFile(working + "/" + name), body) << name;
    EXPECT_EQ(ReadFile(capture), working + "/" + name);
  }
  // Both lists are sorted by the same byte-wise string order, in which "\xff\xfe" comes last, so
  // they can be compared directly.
  std::vector<std::string> expected = names;
  expected.push_back("out.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Saved(), expected);
}

}  // namespace

namespace {

// An HTTPS server on loopback whose certificate nobody vouches for.
class SelfSignedServerTest : public ReliabilityTest {
 protected:
  void SetUp() override { ASSERT_GT(tls.port(), 0) << "no HTTPS server: is openssl there?"; }

  // The reply names a file, so an operation that went on in spite of the certificate would leave
  // secret.bin or the text behind.
  testing_support::TlsServer tls{[](const httplib::Request&, httplib::Response& response) {
    response.set_header("Content-disposition", "filename=secret.bin");
    response.set_content("must never be saved", "application/octet-stream");
  }};
};

TEST_F(SelfSignedServerTest, EveryOperationRefusesTheCertificate) {
  const std::string url = tls.Url();
  for (const Operation& operation : kOperations) {
    SCOPED_TRACE(operation.name);
    // The handshake fails before any HTTP request is sent, so neither parameters nor attachment
    // leave the client.
    EXPECT_EQ(Call(operation, url, attachment, out), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(ReadFile(out), "");
  }
  // The out file exists but is empty, and no secret.bin has appeared.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"attachment.txt", "out.txt"}));
}

}  // namespace
