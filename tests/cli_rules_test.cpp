// The command line compiles the library's shared rules in, and re-derives
// the few that live inside the transfer and the platform layer; each copy
// is held here against the library's own, so that a change on one side
// fails instead of drifting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ZELTOurl.h"
#include "download/unpack.h"
#include "frame/path_rules.h"
#include "frame/platform.h"
#include "frame/trace.h"
#include "frame/transfer.h"
#include "support/files.h"
#include "support/test_server.h"
#include "zeltourl/fresh_folders.h"
#include "zeltourl/library_rules.h"

namespace {

using testing_support::HttpReply;
using testing_support::ReadFile;
using testing_support::Reply;
using testing_support::TempDir;
using testing_support::TestServer;

// The first naming line of a capture, headers and then body, as the
// library finds it in the capture file.
TEST(CliRulesTest, TheNamingLineOfACaptureIsTheLibrarys) {
  const std::vector<std::string> captures = {
      "HTTP/1.1 200 OK\r\nContent-disposition: filename=a.pdf\r\n\r\nbody",
      "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nContent-disposition: filename=late\n",
      "HTTP/1.1 200 OK\r\n\r\nContent-disposition: filename=last line, no line end",
      "HTTP/1.1 200 OK\r\nCONTENT-disposition: filename=first\r\n"
      "Content-disposition: filename=second\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-disposition: filename=cr\r\r\n\r\n",
      "HTTP/1.1 200 OK\r\n\r\nno name at all",
      "HTTP/1.1 200 OK\nContent-disposition: filename=lf only\n\n",
  };
  for (const std::string& capture : captures) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::fwrite(capture.data(), 1, capture.size(), file);
    std::rewind(file);
    std::string library;
    zeltourl::FindNamingLine(file, library);
    std::fclose(file);
    EXPECT_EQ(zeltourl_cli::NamedIn(capture), library) << capture;
  }
}

// The tool's own folders are never taken for the library's kept body.
TEST(CliRulesTest, TheToolsFoldersAreNeverTheLibrarysTemporaryNames) {
  for (int draw = 0; draw < 50; ++draw) {
    const std::string path = zeltourl::TempPathIn("/srv/dl/");
    EXPECT_TRUE(zeltourl::IsTempName(path.substr(8))) << path;
    EXPECT_FALSE(zeltourl::IsTempName(std::string(zeltourl_cli::kFreshPrefix) + path.substr(18)));
  }
  for (const char* other : {".zeltourl-0123456", ".zeltourl-0123456789", ".zeltourl-ABCDEF01",
                            ".zeltourl-0123456g", "zeltourl-01234567", ".zeltourl.01234567"}) {
    EXPECT_FALSE(zeltourl::IsTempName(other)) << other;
  }
}

// The capture's final status and where its body starts, read by the tool,
// against what the library did with the same reply: without a naming line
// it keeps every capture, with -1 for a 200 and 0 for any other status.
TEST(CliRulesTest, TheFinalReplyIsTheOneTheLibraryActsOn) {
  TestServer server;
  TempDir dir;
  struct Case {
    std::string reply;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody", 200, "body"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", 404, "gone"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Busy\r\nContent-Length: 1\r\n\r\nb", 503, "b"},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
       "\r\nok",
       200, "ok"},
      {"HTTP/1.1 100 Continue\r\n\r\nhttp/1.1 200 OK\r\nContent-Length: 2\r\n\r\nlc", 200, "lc"},
      {"HTTP/1.1 200 OK\nContent-Length: 3\n\nlf!", 200, "lf!"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 26\r\n\r\nHTTP/1.1 404 Not Found\r\n\r\n", 200,
       "HTTP/1.1 404 Not Found\r\n\r\n"},
      {"HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", 302, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", 200,
       "abc"},
  };
  for (const Case& c : cases) {
    server.SetReply(Reply{c.reply});
    const std::string out = dir.File("out.txt");
    const int32_t result = QelUrlDownloadKT("", 0, "", "", server.Url().c_str(), "", out.c_str());
    const std::string capture = ReadFile(out);
    const zeltourl_cli::ReplyHead head = zeltourl_cli::FinalReplyHead(capture, false);
    EXPECT_EQ(result, c.status == 200 ? ZELTOURL_FILE_ERROR : 0) << c.reply;
    EXPECT_EQ(head.status, c.status) << c.reply;
    EXPECT_TRUE(head.complete) << c.reply;
    EXPECT_EQ(capture.substr(head.body), c.body) << c.reply;
  }
}

}  // namespace
