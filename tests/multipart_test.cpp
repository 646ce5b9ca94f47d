// The two multipart operations: the request as the server receives it, byte
// for byte with only the boundary normalised, and the reply in text mode.
#include "support/multipart.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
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
std::string MultipartRequest(const std::string& target, const std::string& body,
                             const testing_support::Request& sent) {
  const std::string type = sent.Header("content-type");
  const std::size_t boundary = type.size() - type.find("boundary=") - 9;
  std::size_t length = body.size();
  for (std::size_t at = body.find("BOUNDARY"); at != std::string::npos;
       at = body.find("BOUNDARY", at + 8)) {
    length += boundary - 8;
  }
  return "POST " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1:%PORT\r\nAccept: */*\r\nContent-Length: " +
         std::to_string(length) +
         "\r\nContent-Type: multipart/form-data; boundary=BOUNDARY\r\n\r\n" + body;
}

class MultipartTest : public ::testing::Test {
 protected:
  MultipartTest() { WriteFile(payload, payload_bytes); }

  int32_t Upload(std::string parameters, const std::string& field = "document",
                 const std::string& path = "") {
    buffer.assign(parameters.begin(), parameters.end());
    buffer.push_back('\0');
    return QelUrlPostDataAndFile("", 0, "", "", server.Url("/upload").c_str(), buffer.data(),
                                 field.c_str(), (path.empty() ? payload : path).c_str(),
                                 out.c_str());
  }

  int32_t Send(const std::vector<std::string>& v, const std::string& path = "") {
    return QelUrlSendMsgAndFile("", 0, "", "", server.Url("/send").c_str(), v[0].c_str(),
                                v[1].c_str(), v[2].c_str(), v[3].c_str(), v[4].c_str(),
                                v[5].c_str(), v[6].c_str(), (path.empty() ? payload : path).c_str(),
                                out.c_str());
  }

  TestServer server;
  TempDir dir;
  const std::string out = dir.File("reply.txt");
  const std::string payload = dir.File("payload.bin");
  const std::string payload_bytes = AllByteValues() + "\r\n\n\x1a" + AllByteValues();
  std::vector<char> buffer;
};

TEST_F(MultipartTest, UploadSendsOneTextPartAPairThenTheFile) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::string long_value(5000, 'v');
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
  EXPECT_STREQ(buffer.data(), "x=1");
}

TEST_F(MultipartTest, UploadTracesItsArgumentsThenEachPair) {
  testing_support::TraceCapture trace;
  ASSERT_EQ(Upload("a=1&&b=x=y&c"), 0);
  const std::string url = server.Url("/upload");
  const std::vector<std::string> expected = {
      "QelUrlPostDataAndFile: sUrl: " + url,
      "QelUrlPostDataAndFile: sParameters: a=1&&b=x=y&c",
      "QelUrlPostDataAndFile: sFileName: document sFilePath: " + payload,
      "QelUrlPostDataAndFile: curl_formadd: sParam a sValue: 1",
      "QelUrlPostDataAndFile: curl_formadd: sParam b sValue: x=y",
      "QelUrlPostDataAndFile: curl_formadd: sParam c sValue: ",
  };
  EXPECT_EQ(trace.messages(), ZELTOURL_TRACE ? expected : std::vector<std::string>{});
}

TEST_F(MultipartTest, SendPostsTheSevenFieldsInOrderThenTheFile) {
  const std::vector<std::vector<std::string>> cases = {
      {"ufficio", "comune&co", "prot=42", "2027-05-01", "\"europee\"", "A\r\nB", "k\xc3\xa9y\xff"},
      {"", "", "", "", "", "", ""},
  };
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
  EXPECT_TRUE(trace.messages().empty());
}

TEST_F(MultipartTest, TheReplyIsStoredInTextMode) {
  struct Case {
    std::string reply;
    std::string stored;
  };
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
  EXPECT_EQ(ReadFile(out), "");
  WriteFile(out, "stale");
  EXPECT_EQ(Send({"", "", "", "", "", "", ""}, missing), CURLE_READ_ERROR);
  EXPECT_EQ(ReadFile(out), "");
}

}  // namespace
