// QelUrlDownloadKT against the loopback test server: the capture, the
// decision on the status, the unpacking, the file states and the trace.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "ZELTOurl.h"
#include "support/files.h"
#include "support/test_server.h"
#include "support/trace_capture.h"

namespace {

using testing_support::AllByteValues;
using testing_support::HttpReply;
using testing_support::ReadFile;
using testing_support::Reply;
using testing_support::RequestText;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::UnusedPort;
using testing_support::WriteFile;

// The table in ServerFileNames shows how far a header may stray from this spelling: its letter
// case may differ, but a disposition type before "filename=" makes the download fail.
const char* const kNaming = "Content-disposition: filename=";

// Each test gets its own server and an empty folder. The output file lies in that folder, and the
// downloaded file is expected beside it, so one listing of the folder shows both what was saved
// and any temporary file left behind.
class DownloadTest : public ::testing::Test {
 protected:
  // The empty proxy and port 0 ask for a direct connection. The default parameters are the ones
  // Leading() expects in the trace, so the trace tests that compare against it must call this
  // without an argument.
  int32_t Download(const std::string& parameters = "file=report.pdf") {
    return QelUrlDownloadKT("", 0, "", "", server.Url("/dl").c_str(), parameters.c_str(),
                            out.c_str());
  }
  // What the server sends for a 200 that names its file.
  Reply Named(const std::string& naming_line, const std::string& body) {
    // The Content-Type line added here would break Statistics(), which expects "(null)" for the
    // type; the trace tests therefore build their replies with HttpReply directly.
    return HttpReply(200, body, {"Content-Type: application/pdf", naming_line});
  }
  std::vector<std::string> Files() const { return dir.List(); }

  TestServer server;
  TempDir dir;
  // Built from dir, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  const std::string out = dir.File("out.txt");
};

// The parameters must reach the server as given: "%41" is not decoded to "A". "file=report.pdf"
// has 15 bytes and "&x=%41" has 6, which makes the Content-Length of 21.
TEST_F(DownloadTest, SavesTheBodyUnderTheServersNameBesideTheOutputFile) {
  const std::string body = "%PDF-1.7 body";
  server.SetReply(Named(std::string(kNaming) + "report.pdf", body));
  ASSERT_EQ(Download("file=report.pdf&x=%41"), 0);
  EXPECT_EQ(ReadFile(dir.File("report.pdf")), body);
  EXPECT_EQ(ReadFile(out), dir.File("report.pdf"));
  EXPECT_EQ(Files(), (std::vector<std::string>{"out.txt", "report.pdf"}));
  // An ASSERT, because the next check indexes the first request and would read past the end of an
  // empty list.
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(RequestText(server.requests()[0], server.port()),
            "POST /dl HTTP/1.1\r\n"
            "Host: 127.0.0.1:%PORT\r\n"
            "Accept: */*\r\n"
            "Content-Length: 21\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "\r\n"
            "file=report.pdf&x=%41");
}

TEST_F(DownloadTest, ServerFileNames) {
  // Far above the 255 bytes that common Linux file systems allow for one name, so creating the
  // file has to fail.
  const std::string long_name(2000, 'n');
  struct Case {
    const char* what;
    std::vector<std::string> naming_lines;
    int32_t result;
    std::string created;  // empty: nothing but out.txt, which keeps the capture
  };
  // A usable name is what remains after the last slash or backslash, and after a drive prefix:
  // "dir\sub\report.pdf" and "C:report.pdf" both give "report.pdf". Names that leave nothing, a
  // dot folder or the output file itself are refused. Quotes are part of the name, and of two
  // naming lines the first wins.
  const std::vector<Case> cases = {
      {"plain", {"Content-disposition: filename=report.pdf"}, 0, "report.pdf"},
      {"quotes kept",
       {"Content-disposition: filename=\"quoted name.pdf\""},
       0,
       "\"quoted name.pdf\""},
      {"backslashes", {"Content-disposition: filename=dir\\sub\\report.pdf"}, 0, "report.pdf"},
      {"parent folder", {"Content-disposition: filename=../report.pdf"}, 0, "report.pdf"},
      {"absolute", {"Content-disposition: filename=/etc/x"}, 0, "x"},
      {"drive", {"Content-disposition: filename=C:report.pdf"}, 0, "report.pdf"},
      {"header name as squid writes it",
       {"Content-Disposition: filename=report.pdf"},
       0,
       "report.pdf"},
      {"header name as HTTP/2 gives it",
       {"content-disposition: filename=report.pdf"},
       0,
       "report.pdf"},
      {"two naming lines",
       {"Content-disposition: filename=first.pdf", "Content-disposition: filename=second.pdf"},
       0,
       "first.pdf"},
      {"too long for the file system", {"Content-disposition: filename=" + long_name}, -1, ""},
      {"empty", {"Content-disposition: filename="}, -1, ""},
      {"dot", {"Content-disposition: filename=."}, -1, ""},
      {"dot dot", {"Content-disposition: filename=.."}, -1, ""},
      {"only a folder", {"Content-disposition: filename=sub/"}, -1, ""},
      {"the output file itself", {"Content-disposition: filename=out.txt"}, -1, ""},
      {"disposition type first", {"Content-Disposition: attachment; filename=report.pdf"}, -1, ""},
      {"no naming line", {}, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so that a file saved by an earlier case can't hide a missing one
    // or appear in this listing.
    TempDir folder;
    const std::string output = folder.File("out.txt");
    const Reply reply = HttpReply(200, "BODY", c.naming_lines);
    server.SetReply(reply);
    EXPECT_EQ(QelUrlDownloadKT("", 0, "", "", server.Url().c_str(), "", output.c_str()), c.result);
    if (c.created.empty()) {
      EXPECT_EQ(folder.List(), std::vector<std::string>{"out.txt"});
      // A failed unpacking must leave the whole reply, headers included, so that the caller can
      // still see what the server sent.
      EXPECT_EQ(ReadFile(output), reply.bytes);
    } else {
      std::vector<std::string> expected = {c.created, "out.txt"};
      // The created name can fall on either side of "out.txt": "first.pdf" comes before it,
      // "report.pdf" after it.
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(folder.List(), expected);
      EXPECT_EQ(ReadFile(folder.File(c.created)), "BODY");
      EXPECT_EQ(ReadFile(output), folder.File(c.created));
    }
  }
}

TEST_F(DownloadTest, BodiesAreCopiedByteForByte) {
  // These bodies would show a text-mode conversion, a stop at a zero byte or at 0x1A, or a wrong
  // split between headers and body. The explicit length 7 keeps the leading zero byte in the
  // string. The second body also holds a naming line, which must lose to the one in the headers.
  // The largest is 64 MiB of zeros with further bytes after them.
  const std::vector<std::string> bodies = {
      AllByteValues(),
      std::string("\0\x1a\xff\r\n\n\r", 7) + "Content-disposition: filename=not-this\r\n",
      "",
      "\n",
      std::string(64 << 20, '\0') + AllByteValues(),
  };
  for (const std::string& body : bodies) {
    server.SetReply(Named(std::string(kNaming) + "data.bin", body));
    ASSERT_EQ(Download(), 0) << body.size();
    // Compared inside EXPECT_TRUE so that a mismatch prints the body's size and not 64 MiB of
    // content.
    EXPECT_TRUE(ReadFile(dir.File("data.bin")) == body) << body.size();
    EXPECT_EQ(ReadFile(out), dir.File("data.bin"));
  }
}

TEST_F(DownloadTest, AnInterimResponseBeforeTheReplyIsNotPartOfTheBody) {
  Reply reply = Named(std::string(kNaming) + "report.pdf", "after continue");
  // Put in front of the finished reply by hand. The first blank line now ends the interim headers,
  // so code that took the body from there would save the real status line and headers as part of
  // the file.
  reply.bytes = "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n" + reply.bytes;
  server.SetReply(reply);
  ASSERT_EQ(Download(), 0);
  EXPECT_EQ(ReadFile(dir.File("report.pdf")), "after continue");
}

// With no naming header the search runs on into the body. The line found there gives the name but
// stays part of the content, so the saved file is the entire body.
TEST_F(DownloadTest, ANamingLineInTheBodyStillNamesTheFile) {
  server.SetReply(HttpReply(200, "first\nContent-disposition: filename=late.txt\nlast"));
  ASSERT_EQ(Download(), 0);
  EXPECT_EQ(ReadFile(dir.File("late.txt")), "first\nContent-disposition: filename=late.txt\nlast");
}

TEST_F(DownloadTest, OtherStatusesLeaveTheCaptureInTheOutputFile) {
  // 201 is in the list to show that success codes other than 200 aren't unpacked either. The
  // result is still 0, so a caller can't tell from it alone that a file was saved.
  for (const int status : {404, 500, 201}) {
    const Reply reply = HttpReply(status, "page", {"Content-disposition: filename=report.pdf"});
    server.SetReply(reply);
    EXPECT_EQ(Download(), 0) << status;
    EXPECT_EQ(ReadFile(out), reply.bytes);
    EXPECT_EQ(Files(), std::vector<std::string>{"out.txt"});
  }
}

TEST_F(DownloadTest, ABodyCutShortIsNotUnpackedAndAGoodFileOfThatNameStays) {
  // Content-Length announces 1000 bytes but only 14 follow, so libcurl reports a partial file even
  // though the status is 200 and the name is usable.
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-disposition: filename=part.bin\r\n"
      "Content-Length: 1000\r\n\r\nonly this much";
  WriteFile(dir.File("part.bin"), "the good copy");
  server.SetReply(Reply{reply});
  EXPECT_EQ(Download(), CURLE_PARTIAL_FILE);
  EXPECT_EQ(ReadFile(dir.File("part.bin")), "the good copy");
  EXPECT_EQ(ReadFile(out), reply);
  EXPECT_EQ(Files(), (std::vector<std::string>{"out.txt", "part.bin"}));
}

TEST_F(DownloadTest, AnExistingFileOrLinkOfThatNameIsReplaced) {
  WriteFile(dir.File("report.pdf"), "old");
  server.SetReply(Named(std::string(kNaming) + "report.pdf", "new"));
  ASSERT_EQ(Download(), 0);
  EXPECT_EQ(ReadFile(dir.File("report.pdf")), "new");

  TempDir elsewhere;
  WriteFile(elsewhere.File("target"), "must stay");
  // The name has to be free first, since symlink() fails when it exists. The server keeps its
  // reply, so the next download brings "new" again.
  ASSERT_EQ(unlink(dir.File("report.pdf").c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.File("target").c_str(), dir.File("report.pdf").c_str()), 0);
  ASSERT_EQ(Download(), 0);
  // The link itself must be replaced. Writing through it would change a file outside the output
  // folder.
  EXPECT_EQ(ReadFile(elsewhere.File("target")), "must stay");
  EXPECT_EQ(ReadFile(dir.File("report.pdf")), "new");
}

TEST_F(DownloadTest, ADestinationThatCannotBeReplacedFailsAndKeepsTheCapture) {
  ASSERT_EQ(mkdir(dir.File("report.pdf").c_str(), 0755), 0);
  // A folder with something in it can be neither removed nor overwritten by a rename, whatever the
  // user's rights, so the failure doesn't depend on who runs the test.
  WriteFile(dir.File("report.pdf/inside"), "kept");
  const Reply reply = Named(std::string(kNaming) + "report.pdf", "body");
  server.SetReply(reply);
  EXPECT_EQ(Download(), ZELTOURL_FILE_ERROR);
  EXPECT_EQ(ReadFile(out), reply.bytes);
  EXPECT_EQ(ReadFile(dir.File("report.pdf/inside")), "kept");
  EXPECT_EQ(Files(), (std::vector<std::string>{"out.txt", "report.pdf"}));
}

class DownloadTraceTest : public DownloadTest {
 protected:
  // The lines, with the two measured figures (time and speed) replaced.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines = trace.messages();
    for (std::string& line : lines) {
      // Only a figure with exactly three decimals is replaced. A line in another format stays as
      // it is and fails the comparison, so the format is still tested.
      line = std::regex_replace(
          line, std::regex("^(QelUrlDownloadKT: tempo totale: )\\d+\\.\\d{3}s\n$"), "$1T.TTTs\n");
      line = std::regex_replace(line, std::regex("^(QelUrlDownloadKT: velocit\xc3\xa0: )\\d+\n$"),
                                "$1S\n");
    }
    return lines;
  }
  // The working folder is traced with a closing slash, and the empty proxy with port 0 as ":0".
  std::vector<std::string> Leading(const std::string& url) const {
    return {"QelUrlDownloadKT: URL :: " + url + "\n",
            "QelUrlDownloadKT: Parameters :: file=report.pdf\n",
            "QelUrlDownloadKT: FileOut :: " + out + "\n",
            "QelUrlDownloadKT: WorkingDir :: " + dir.path() + "/\n",
            "QelUrlDownloadKT: Proxy :: :0\n",
            "QelUrlDownloadKT: ProxyUser :: \n"};
  }
  // The size is fixed at 4, so the tests that use this need a body of four bytes, such as "body"
  // or "gone", and a reply without a Content-Type.
  std::vector<std::string> Statistics(int status, const std::string& reply_headers) const {
    return {"QelUrlDownloadKT: tempo totale: T.TTTs\n",
            "QelUrlDownloadKT: codice di ritorno: " + std::to_string(status) + "\n",
            "QelUrlDownloadKT: dimensione: 4\n",
            "QelUrlDownloadKT: velocit\xc3\xa0: S\n",
            "QelUrlDownloadKT: content type: (null)\n",
            "QelUrlDownloadKT: header size: " + std::to_string(reply_headers.size()) + "\n"};
  }
  static std::string HeadersOf(const Reply& reply) {
    // Adding 4 takes in the blank line, which the header size counts too: in "HTTP/1.1 200
    // OK\r\n\r\n" the match is at 15 and the headers are 19 bytes.
    return reply.bytes.substr(0, reply.bytes.find("\r\n\r\n") + 4);
  }
  static std::vector<std::string> Join(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  testing_support::TraceCapture trace;
};

TEST_F(DownloadTraceTest, ASuccessfulDownload) {
  const Reply reply = HttpReply(200, "body", {"Content-disposition: filename=report.pdf"});
  server.SetReply(reply);
  ASSERT_EQ(Download(), 0);
  if (!ZELTOURL_TRACE) {
    EXPECT_TRUE(Lines().empty());
    return;
  }
  EXPECT_EQ(Lines(), Join(Join(Leading(server.Url("/dl")), Statistics(200, HeadersOf(reply))),
                          {"QelUrlDownloadKT: individuato Content-disposition: filename= :: "
                           "report.pdf\n",
                           "QelUrlDownloadKT: file scaricato :: " + dir.File("report.pdf") + "\n",
                           "QelUrlDownloadKT: FileOut :: " + out + "\n"}));
}

// The trace ends after the statistics, because a 404 isn't unpacked and so no name is looked for.
TEST_F(DownloadTraceTest, ANotFoundReply) {
  const Reply reply = HttpReply(404, "gone");
  server.SetReply(reply);
  ASSERT_EQ(Download(), 0);
  if (ZELTOURL_TRACE) {
    EXPECT_EQ(Lines(), Join(Leading(server.Url("/dl")), Statistics(404, HeadersOf(reply))));
  }
}

TEST_F(DownloadTraceTest, AFailedConnectionAndAProxyUserWithoutItsPassword) {
  const std::string url = "http://127.0.0.1:" + std::to_string(UnusedPort()) + "/dl";
  const std::string proxy = "127.0.0.1";
  EXPECT_EQ(QelUrlDownloadKT(proxy.c_str(), UnusedPort(), "alice",
                             testing_support::Secret("pa55-secret").c_str(), url.c_str(),
                             "file=report.pdf", out.c_str()),
            CURLE_COULDNT_CONNECT);
  if (!ZELTOURL_TRACE) {
    return;
  }
  const std::vector<std::string> lines = Lines();
  // Six leading lines and libcurl's error. The statistics are left out when the transfer fails.
  ASSERT_EQ(lines.size(), 7U);
  EXPECT_EQ(lines[0], "QelUrlDownloadKT: URL :: " + url + "\n");
  // The port is matched as digits only, because it came from a separate UnusedPort() call whose
  // value isn't kept.
  EXPECT_TRUE(
      std::regex_match(lines[4], std::regex("QelUrlDownloadKT: Proxy :: 127\\.0\\.0\\.1:\\d+\n")));
  EXPECT_EQ(lines[5], "QelUrlDownloadKT: ProxyUser :: alice\n");
  EXPECT_TRUE(std::regex_match(
      lines[6],
      std::regex("QelUrlDownloadKT: " + std::regex_replace(url, std::regex("[.]"), "\\.") +
                 ": Failed to connect to 127\\.0\\.0\\.1 port \\d+.*\n\n")))
      << lines[6];
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("pa55-secret"), std::string::npos) << line;
  }
}

TEST_F(DownloadTraceTest, ARefusedDestination) {
  // Left empty, unlike the folder in the fixture's similar test: even a folder that could be
  // removed must not give way to the file.
  ASSERT_EQ(mkdir(dir.File("report.pdf").c_str(), 0755), 0);
  const Reply reply = HttpReply(200, "body", {"Content-disposition: filename=report.pdf"});
  server.SetReply(reply);
  ASSERT_EQ(Download(), ZELTOURL_FILE_ERROR);
  if (ZELTOURL_TRACE) {
    const std::vector<std::string> lines = Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "QelUrlDownloadKT: Impossibile scrivere il file :: " + dir.File("report.pdf") + "\n");
    // Six leading lines, six of statistics, three of unpacking and the refusal.
    EXPECT_EQ(lines.size(), 16U);
  }
}

// Cutting "a/.." after its slash leaves "..", which is refused. The trace shows the name first as
// sent and then as cut, and the line for the saved file appears even though the write then fails.
TEST_F(DownloadTraceTest, ARefusedNameIsTracedAsARefusedDestination) {
  const Reply reply = HttpReply(200, "body", {"Content-disposition: filename=a/.."});
  server.SetReply(reply);
  ASSERT_EQ(Download(), ZELTOURL_FILE_ERROR);
  EXPECT_EQ(ReadFile(out), reply.bytes);
  if (ZELTOURL_TRACE) {
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 16U);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{
                  "QelUrlDownloadKT: individuato Content-disposition: filename= :: a/..\n",
                  "QelUrlDownloadKT: file scaricato :: " + dir.File("..") + "\n",
                  "QelUrlDownloadKT: FileOut :: " + out + "\n",
                  "QelUrlDownloadKT: Impossibile scrivere il file :: " + dir.File("..") + "\n"}));
  }
}

}  // namespace
