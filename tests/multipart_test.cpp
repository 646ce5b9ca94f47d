// The two multipart operations: the request as the server receives it, byte
// for byte with only the boundary normalised, and the reply in text mode.
#include "support/multipart.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZELTOurl.h"
#include "support/files.h"
#include "support/test_server.h"
#include "support/trace_capture.h"

namespace {

using testing_support::AllByteValues;
using testing_support::Exists;
using testing_support::FilePart;
using testing_support::HttpReply;
using testing_support::MultipartBody;
using testing_support::NormalisedBody;
using testing_support::ReadFile;
using testing_support::RequestText;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::TextPart;
using testing_support::WriteFile;

// The whole request as libcurl sends a form to the test server, with the
// length the body has under the boundary the request really used.
// A body over 1 MiB also asks the server for its go-ahead first.
std::string MultipartRequest(const std::string& target, const std::string& body,
                             const testing_support::Request& sent) {
  // The boundary is taken as everything after "boundary=", which is 9 characters long. For
  // "multipart/form-data; boundary=abcd" that is 34 - 21 - 9 = 4.
  const std::string type = sent.Header("content-type");
  const std::size_t boundary = type.size() - type.find("boundary=") - 9;
  std::size_t length = body.size();
  // The body carries the 8-character placeholder, so each occurrence changes the length by the
  // difference to the real boundary. With a boundary of 48 characters and three occurrences, 120
  // bytes are added.
  for (std::size_t at = body.find("BOUNDARY"); at != std::string::npos;
       at = body.find("BOUNDARY", at + 8)) {
    length += boundary - 8;
  }
  return "POST " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1:%PORT\r\nAccept: */*\r\nContent-Length: " +
         std::to_string(length) + "\r\nContent-Type: multipart/form-data; boundary=BOUNDARY\r\n" +
         (length > (1 << 20) ? "Expect: 100-continue\r\n" : "") + "\r\n" + body;
}

// Equal bytes; a difference is shown where it starts, so that a large
// request does not fill the log.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& expected) {
  if (got == expected) {
    return ::testing::AssertionSuccess();
  }
  std::size_t at = 0;
  // Stops at the end of the shorter string, so when one is a prefix of the other the difference is
  // reported there.
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) {
    ++at;
  }
  // Shows up to 40 bytes of common text before the difference: one at byte 1000 prints from 960,
  // one at byte 10 from 0. The start is never past the end of either string, which substr
  // requires.
  const std::size_t from = at < 40 ? 0 : at - 40;
  return ::testing::AssertionFailure()
         << got.size() << " bytes instead of " << expected.size() << ", differing from byte " << at
         << ":\n  got      " << ::testing::PrintToString(got.substr(from, 120)) << "\n  expected "
         << ::testing::PrintToString(expected.substr(from, 120));
}

// Runs both operations against a local test server, with a fresh folder, payload and reply file
// for each test. Upload and Send make the calls, and Operations describes both in one form, so
// that a test can loop over them and compare each request with RequestWith.
class MultipartTest : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so the path and the bytes are ready to use.
  MultipartTest() { WriteFile(payload, payload_bytes); }

  // An empty path stands for the standard payload.
  int32_t Upload(std::string parameters, const std::string& field = "document",
                 const std::string& path = "") {
    // The operation writes into its parameter string, so it gets a zero-terminated copy. That copy
    // is a member so that a test can look at it after the call.
    buffer.assign(parameters.begin(), parameters.end());
    buffer.push_back('\0');
    return QelUrlPostDataAndFile("", 0, "", "", server.Url("/upload").c_str(), buffer.data(),
                                 field.c_str(), (path.empty() ? payload : path).c_str(),
                                 out.c_str());
  }

  // v holds the seven text fields in argument order; a shorter vector would be read past its end.
  int32_t Send(const std::vector<std::string>& v, const std::string& path = "") {
    return QelUrlSendMsgAndFile("", 0, "", "", server.Url("/send").c_str(), v[0].c_str(),
                                v[1].c_str(), v[2].c_str(), v[3].c_str(), v[4].c_str(),
                                v[5].c_str(), v[6].c_str(), (path.empty() ? payload : path).c_str(),
                                out.c_str());
  }

  // The two operations with the attachment at path: the call, its target,
  // the file part's field and the text parts sent before it.
  struct Operation {
    const char* name;
    std::function<int32_t(const std::string& path)> call;
    std::string target;
    std::string field;
    std::string text_parts;
  };
  // The text parts given here must match what the call beside them sends, or every comparison
  // through RequestWith fails. The calls capture this and are valid only as long as the fixture.
  std::vector<Operation> Operations() {
    return {
        {"QelUrlPostDataAndFile",
         [this](const std::string& path) { return Upload("a=1", "document", path); }, "/upload",
         "document", TextPart("a", "1")},
        {"QelUrlSendMsgAndFile",
         [this](const std::string& path) {
           return Send({"d", "m", "p", "de", "te", "tm", "k"}, path);
         },
         "/send", "upload",
         TextPart("dest", "d") + TextPart("mitt", "m") + TextPart("prot", "p") +
             TextPart("dataelez", "de") + TextPart("tipoelez", "te") + TextPart("tipomess", "tm") +
             TextPart("key", "k")},
    };
  }

  // The whole request the operation sends with this file part.
  static std::string RequestWith(const Operation& operation, const std::string& file_name,
                                 const std::string& type, const std::string& bytes,
                                 const testing_support::Request& sent) {
    // sent supplies only the length of the real boundary; the rest of the expected text comes from
    // the operation and the file part.
    return MultipartRequest(
        operation.target,
        MultipartBody(operation.text_parts + FilePart(operation.field, file_name, type, bytes)),
        sent);
  }

  TestServer server;
  TempDir dir;
  // This path and the next are built from dir, so dir has to be declared before them.
  const std::string out = dir.File("reply.txt");
  const std::string payload = dir.File("payload.bin");
  // Line ends and 0x1a in the middle would show up a file read in text mode, where they can be
  // changed or end the input.
  const std::string payload_bytes = AllByteValues() + "\r\n\n\x1a" + AllByteValues();
  std::vector<char> buffer;
};

TEST_F(MultipartTest, UploadSendsOneTextPartAPairThenTheFile) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::string long_value(5000, 'v');
  // Empty pairs are dropped, but a pair with an empty name or value is still sent. Only the first
  // '=' splits, so "a=b=c" gives a the value "b=c", and a pair without '=' gets an empty value.
  // Nothing is decoded: "%41+" arrives as those four characters.
  const std::vector<std::pair<std::string, Pairs>> cases = {
      {"a=1&&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"=v", {{"", "v"}}},
      {"a=", {{"a", ""}}},
      {"&a=1&", {{"a", "1"}}},
      {"", {}},
      {"x", {{"x", ""}}},
      {"long=" + long_value, {{"long", long_value}}},
      {"q=say \"hi\"\r\nnext&u=\xc3\xa9\xff%41+",
       {{"q", "say \"hi\"\r\nnext"}, {"u", "\xc3\xa9\xff%41+"}}},
  };
  for (const auto& [parameters, pairs] : cases) {
    // Shortened, because one case carries a value of 5000 characters.
    SCOPED_TRACE(parameters.substr(0, 40));
    ASSERT_EQ(Upload(parameters), 0);
    std::string expected;
    for (const auto& [name, value] : pairs) {
      expected += TextPart(name, value);
    }
    expected += FilePart("document", "payload.bin", "application/octet-stream", payload_bytes);
    const auto sent = server.requests().back();
    EXPECT_EQ(RequestText(sent, server.port()),
              MultipartRequest("/upload", MultipartBody(expected), sent));
  }
}

TEST_F(MultipartTest, UploadLeavesTheBufferReadingAsItsFirstPair) {
  ASSERT_EQ(Upload("x=1&y=2"), 0);
  // The '&' after the first pair now reads as the end of the string, while the '=' inside the pair
  // is in place. A caller therefore can't pass the same buffer again and expect both pairs to be
  // sent.
  EXPECT_STREQ(buffer.data(), "x=1");
}

TEST_F(MultipartTest, UploadTracesItsArgumentsThenEachPair) {
  testing_support::TraceCapture trace;
  ASSERT_EQ(Upload("a=1&&b=x=y&c"), 0);
  const std::string url = server.Url("/upload");
  // sParameters is traced whole, which requires the trace to come before the string is cut into
  // pairs. The empty pair leaves no line, and c, which has no '=', is traced with an empty value.
  const std::vector<std::string> expected = {
      "QelUrlPostDataAndFile: sUrl: " + url,
      "QelUrlPostDataAndFile: sParameters: a=1&&b=x=y&c",
      "QelUrlPostDataAndFile: sFileName: document sFilePath: " + payload,
      "QelUrlPostDataAndFile: curl_formadd: sParam a sValue: 1",
      "QelUrlPostDataAndFile: curl_formadd: sParam b sValue: x=y",
      "QelUrlPostDataAndFile: curl_formadd: sParam c sValue: ",
  };
  // A build with ZELTOURL_TRACE at zero must write no messages.
  EXPECT_EQ(trace.messages(), ZELTOURL_TRACE ? expected : std::vector<std::string>{});
}

TEST_F(MultipartTest, SendPostsTheSevenFieldsInOrderThenTheFile) {
  // The separators, quotes and line breaks in the first row must arrive unescaped. The second row
  // shows that empty fields are still sent, each as a part of its own.
  const std::vector<std::vector<std::string>> cases = {
      {"ufficio", "comune&co", "prot=42", "2027-05-01", "\"europee\"", "A\r\nB", "k\xc3\xa9y\xff"},
      {"", "", "", "", "", "", ""},
  };
  // The order of the arguments, which is also the order of the parts on the wire.
  const char* const names[] = {"dest", "mitt", "prot", "dataelez", "tipoelez", "tipomess", "key"};
  for (const auto& values : cases) {
    ASSERT_EQ(Send(values), 0);
    std::string expected;
    for (int i = 0; i < 7; ++i) {
      expected += TextPart(names[i], values[i]);
    }
    expected += FilePart("upload", "payload.bin", "application/octet-stream", payload_bytes);
    const auto sent = server.requests().back();
    EXPECT_EQ(RequestText(sent, server.port()),
              MultipartRequest("/send", MultipartBody(expected), sent));
  }
}

TEST_F(MultipartTest, SendWritesNoTrace) {
  testing_support::TraceCapture trace;
  ASSERT_EQ(Send({"d", "m", "p", "de", "te", "tm", "k"}), 0);
  // Holds whatever ZELTOURL_TRACE is, unlike the trace of the upload.
  EXPECT_TRUE(trace.messages().empty());
}

TEST_F(MultipartTest, TheReplyIsStoredInTextMode) {
  struct Case {
    std::string reply;
    std::string stored;
  };
  // Each "\n" gains a "\r" even where one is already there, so "\r\n" is stored as "\r\r\n". The
  // other bytes pass unchanged, and the explicit length 3 keeps the leading zero byte from ending
  // the string.
  const std::vector<Case> cases = {
      {"a\nb", "a\r\nb"},
      {"line\r\nnext\r\n", "line\r\r\nnext\r\r\n"},
      {std::string("\0\xff\x1a", 3), std::string("\0\xff\x1a", 3)},
  };
  for (const Case& c : cases) {
    server.SetReply(HttpReply(200, c.reply));
    ASSERT_EQ(Upload("a=1"), 0);
    EXPECT_EQ(ReadFile(out), c.stored);
    ASSERT_EQ(Send({"", "", "", "", "", "", ""}), 0);
    EXPECT_EQ(ReadFile(out), c.stored);
  }
}

TEST_F(MultipartTest, AMissingAttachmentFailsTheTransfer) {
  server.SetReply(HttpReply(200, "should not be read"));
  const std::string missing = dir.File("missing.bin");
  EXPECT_EQ(Upload("a=1", "document", missing), CURLE_READ_ERROR);
  // Empty rather than holding the prepared reply, so no response was stored.
  EXPECT_EQ(ReadFile(out), "");
  // Old content shows that a failed call still empties the reply file instead of leaving an
  // earlier answer to be taken for this one.
  WriteFile(out, "stale");
  EXPECT_EQ(Send({"", "", "", "", "", "", ""}, missing), CURLE_READ_ERROR);
  EXPECT_EQ(ReadFile(out), "");
}

// Bytes of every value, repeated to the given size.
std::string Pattern(std::size_t size) {
  const std::string all = AllByteValues();
  std::string bytes;
  while (bytes.size() < size) {
    // The last round appends only what is left: with a block of 256 bytes, a size of 600 is
    // reached as 256 + 256 + 88.
    bytes.append(all, 0, std::min(all.size(), size - bytes.size()));
  }
  return bytes;
}

// Over 1 MiB with the rest of the form, so libcurl waits for the server's go-ahead
// before the body: a test changes the file meanwhile. Not a multiple of any
// read size.
constexpr std::size_t kLarge = (3 << 19) + 7;

TEST_F(MultipartTest, TheFilePartIsNamedAndTypedAfterThePath) {
  struct Case {
    std::string path;  // under the test's folder
    std::string file_name;
    std::string type;
    std::string bytes;
  };
  const std::string bytes = AllByteValues();
  // The type follows the last extension, whatever its case, so "a.txt.bak" falls back to
  // application/octet-stream while ".txt" counts as text. The name sent is what follows the last
  // '/'; a backslash or a colon does not separate. Quotes, CR and LF are percent-encoded, since
  // raw ones would break the quoted name in the part's header.
  const std::vector<Case> cases = {
      {"a.gif", "a.gif", "image/gif", bytes},
      {"a.jpg", "a.jpg", "image/jpeg", bytes},
      {"a.jpeg", "a.jpeg", "image/jpeg", bytes},
      {"a.png", "a.png", "image/png", bytes},
      {"a.svg", "a.svg", "image/svg+xml", bytes},
      {"a.txt", "a.txt", "text/plain", bytes},
      {"a.htm", "a.htm", "text/html", bytes},
      {"a.html", "a.html", "text/html", bytes},
      {"a.pdf", "a.pdf", "application/pdf", bytes},
      {"a.xml", "a.xml", "application/xml", bytes},
      {"SCAN.PDF", "SCAN.PDF", "application/pdf", bytes},
      {"Photo.JpEg", "Photo.JpEg", "image/jpeg", bytes},
      {"README", "README", "application/octet-stream", bytes},
      {".txt", ".txt", "text/plain", bytes},
      {"a.txt.bak", "a.txt.bak", "application/octet-stream", bytes},
      {"a.tar.gz", "a.tar.gz", "application/octet-stream", bytes},
      {"a.", "a.", "application/octet-stream", bytes},
      {"sub/inner.svg", "inner.svg", "image/svg+xml", bytes},
      {"say \"hi\".txt", "say %22hi%22.txt", "text/plain", bytes},
      {"line\r\nbreak.xml", "line%0D%0Abreak.xml", "application/xml", bytes},
      {"back\\slash.png", "back\\slash.png", "image/png", bytes},
      {"C:drive.gif", "C:drive.gif", "image/gif", bytes},
      {"caf\xc3\xa9.HTML", "caf\xc3\xa9.HTML", "text/html", bytes},
      {"empty.txt", "empty.txt", "text/plain", ""},
      {"large.bin", "large.bin", "application/octet-stream", Pattern(kLarge)},
  };
  // Needed before "sub/inner.svg" can be written.
  ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0700), 0);
  for (const Case& c : cases) {
    const std::string path = dir.File(c.path);
    WriteFile(path, c.bytes);
    for (const Operation& operation : Operations()) {
      SCOPED_TRACE(operation.name + std::string(" ") + c.path);
      ASSERT_EQ(operation.call(path), 0);
      const auto sent = server.requests().back();
      EXPECT_TRUE(SameBytes(RequestText(sent, server.port()),
                            RequestWith(operation, c.file_name, c.type, c.bytes, sent)));
    }
  }
}

TEST_F(MultipartTest, AnAttachmentThatIsNoReadableFileSendsNothing) {
  // A plain blocking open of a FIFO for reading waits until a writer appears, so this case also
  // shows that the operations do not hang on one.
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);  // and no writer
  ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0700), 0);
  // A folder and /dev/null can both be opened, so a successful open is not enough to accept a
  // path.
  for (const std::string& path :
       {dir.File("missing.bin"), dir.File("fifo"), dir.File("folder"), std::string("/dev/null")}) {
    for (const Operation& operation : Operations()) {
      SCOPED_TRACE(operation.name + std::string(" ") + path);
      WriteFile(out, "stale");
      EXPECT_EQ(operation.call(path), CURLE_READ_ERROR);
      EXPECT_EQ(ReadFile(out), "");
    }
  }
  // Counted over all the calls above: the file is refused before a connection is made.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(MultipartTest, AnAttachmentThatGrowsWhileItIsSentGoesAtTheSizeItHad) {
  const std::string path = dir.File("growing.bin");
  const std::string start = Pattern(kLarge);
  // Once per request, while libcurl waits for the go-ahead: more than one
  // read of libcurl's, so a reader that goes to the end sends some of it.
  server.SetHeadHook([&](const testing_support::Request&) {
    std::FILE* file = std::fopen(path.c_str(), "ab");
    // A failed assertion here returns from the hook only; the test goes on and the failure is
    // still recorded.
    ASSERT_NE(file, nullptr);
    // 262144 bytes, added on each request.
    const std::string more(1 << 18, 'G');
    std::fwrite(more.data(), 1, more.size(), file);
    std::fclose(file);
  });
  for (const Operation& operation : Operations()) {
    SCOPED_TRACE(operation.name);
    // Written anew each round, because the hook has made the file longer during the round before.
    WriteFile(path, start);
    const int connections = server.connections();
    const std::size_t requests = server.requests().size();
    ASSERT_EQ(operation.call(path), 0);
    // Exactly one more connection and one more request, so the upload was not tried a second time.
    EXPECT_EQ(server.connections(), connections + 1);
    ASSERT_EQ(server.requests().size(), requests + 1);
    const auto sent = server.requests().back();
    EXPECT_TRUE(
        SameBytes(RequestText(sent, server.port()),
                  RequestWith(operation, "growing.bin", "application/octet-stream", start, sent)));
  }
}

// On POSIX systems an open file stays readable after its name is removed or given to another file.
// The original bytes can arrive only if the operation opened the file before the hook runs and
// does not open the path again for the body.
TEST_F(MultipartTest, AnAttachmentRemovedOrReplacedWhileItIsSentGoesAsItWas) {
  const std::string path = dir.File("doomed.bin");
  const std::string other = dir.File("other.bin");
  const std::string start = Pattern(kLarge);
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"removed", [&] { std::remove(path.c_str()); }},
      {"replaced", [&] { std::rename(other.c_str(), path.c_str()); }},
  };
  for (const auto& [what, change] : changes) {
    // The init-capture gives the lambda a reference of its own, since C++17 does not let it
    // capture a structured binding directly.
    server.SetHeadHook([&change = change](const testing_support::Request&) { change(); });
    for (const Operation& operation : Operations()) {
      SCOPED_TRACE(operation.name + std::string(" ") + what);
      // Both files are written again each round: the change before has removed path or moved other
      // onto it.
      WriteFile(path, start);
      WriteFile(other, "another file");
      ASSERT_EQ(operation.call(path), 0);
      const auto sent = server.requests().back();
      EXPECT_TRUE(
          SameBytes(RequestText(sent, server.port()),
                    RequestWith(operation, "doomed.bin", "application/octet-stream", start, sent)));
    }
  }
}

TEST_F(MultipartTest, AnAttachmentThatShrinksWhileItIsSentFailsTheCallAtOnce) {
  const std::string path = dir.File("shrinking.bin");
  const std::string start = Pattern(kLarge);
  // Cut once to 786435 bytes, so that part of the file can still be read, and once to nothing.
  for (const std::size_t size : {kLarge / 2, std::size_t{0}}) {
    server.SetHeadHook([&path, size](const testing_support::Request&) {
      ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    });
    for (const Operation& operation : Operations()) {
      SCOPED_TRACE(operation.name + std::string(" to ") + std::to_string(size));
      WriteFile(path, start);
      WriteFile(out, "stale");
      const std::size_t requests = server.requests().size();
      // Runs on another thread so that the wait below can be limited. If that wait fails, the
      // future's destructor still blocks until the call ends, which keeps the captured references
      // valid.
      auto call = std::async(std::launch::async, [&] { return operation.call(path); });
      // The test server waits 20 s for the rest of a body before it gives
      // up: a call still running well before then is waiting for bytes
      // that will not come.
      ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(call.get(), CURLE_READ_ERROR);
      EXPECT_EQ(ReadFile(out), "");
      // The connection is closed, so the server stops reading at once and
      // records what came: the request as it would be, up to the bytes the
      // file still had.
      for (int i = 0; i < 1000 && server.requests().size() == requests; ++i) {
        // The call can return before the server has recorded the broken request, so this polls for
        // up to 10 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(server.requests().size(), requests + 1);
      const auto sent = server.requests().back();
      const std::string whole =
          RequestWith(operation, "shrinking.bin", "application/octet-stream", start, sent);
      const std::string got = RequestText(sent, server.port());
      // The file lost kLarge - size bytes, 786436 in the first case. The bound is strict because
      // the closing boundary, which follows the file, must be missing too.
      EXPECT_LT(got.size(), whole.size() - (kLarge - size));
      // What did arrive has to be an exact prefix of the full request, with no padding in place of
      // the lost bytes.
      EXPECT_EQ(whole.compare(0, got.size(), got), 0);
    }
  }
}

}  // namespace
