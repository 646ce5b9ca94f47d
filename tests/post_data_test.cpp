/*
 * Posts form data through QelUrlPostData to a scripted local server, then compares the result
 * code, the stored response file and the request as the server received it. PostDataTest covers
 * direct calls: body, reply bytes, HTTP errors, broken transfers and failed writes.
 * ProxySettingsTest reuses that fixture but lets the same server play the proxy, so the recorded
 * request shows which proxy settings took effect. Replies set with SetReply must be in place
 * before the call they answer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZELTOurl.h"
#include "frame/transfer.h"
#include "support/files.h"
#include "support/test_server.h"
#include "support/trace_capture.h"

namespace {

using testing_support::AllByteValues;
using testing_support::Base64;
using testing_support::Exists;
using testing_support::HttpReply;
using testing_support::ReadFile;
using testing_support::Reply;
using testing_support::RequestText;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::UnusedPort;

struct Proxy {
  std::string host;
  int32_t port = 0;
  std::string user;
  std::string password;
};

// With no proxy given, the library receives an empty host, port 0 and empty credentials. All text
// travels as C strings, so a parameter string with an embedded NUL would be cut there.
int32_t Post(const std::string& url, const std::string& parameters, const std::string& out,
             const Proxy& proxy = {}) {
  return QelUrlPostData(proxy.host.c_str(), proxy.port, proxy.user.c_str(), proxy.password.c_str(),
                        url.c_str(), parameters.c_str(), out.c_str());
}

class PostDataTest : public ::testing::Test {
 protected:
  TestServer server;
  TempDir dir;
  // Must stay declared after dir, whose File method its initializer calls.
  const std::string out = dir.File("reply.bin");
};

TEST_F(PostDataTest, SendsTheBodyUnchangedAsAFormPost) {
  const std::vector<std::string> bodies = {
      "name=value&other=2",
      "q=%41%2B%25+b&plus=a+b+c",
      "",
      std::string(100000, 'x'),
  };
  for (const std::string& body : bodies) {
    ASSERT_EQ(Post(server.Url("/form"), body, out), 0);
  }
  const auto requests = server.requests();
  // One request per call also means that no body was sent twice; the loop below then pairs
  // requests and bodies by index.
  ASSERT_EQ(requests.size(), bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE("body #" + std::to_string(i));
    // The whole request is compared, so an added, missing or reordered header fails. The server's
    // port varies, hence the %PORT mark in the expected text. The empty body must still carry
    // Content-Length: 0 and the form content type.
    EXPECT_EQ(RequestText(requests[i], server.port()),
              "POST /form HTTP/1.1\r\n"
              "Host: 127.0.0.1:%PORT\r\n"
              "Accept: */*\r\n"
              "Content-Length: " +
                  std::to_string(bodies[i].size()) +
                  "\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\n"
                  "\r\n" +
                  bodies[i]);
  }
}

TEST_F(PostDataTest, StoresTheReplyBodyByteForByte) {
  // Lone and paired line ends, 0x1a and NUL would expose text-mode handling or C string copying.
  // The NUL is built by count because a literal converted to std::string would end at it.
  const std::string body =
      AllByteValues() + "\r\n\n\r\x1a" + std::string(1, '\0') + std::string(300000, '\xff');
  server.SetReply(HttpReply(200, body, {"Content-Type: application/octet-stream"}));
  ASSERT_EQ(Post(server.Url(), "a=1", out), 0);
  EXPECT_EQ(ReadFile(out), body);
}

TEST_F(PostDataTest, ReplacesAnExistingResponseFile) {
  // The old content is longer than the reply: without truncation, 4997 of its 5000 bytes would
  // remain behind "new".
  testing_support::WriteFile(out, std::string(5000, 'o'));
  server.SetReply(HttpReply(200, "new"));
  ASSERT_EQ(Post(server.Url(), "", out), 0);
  EXPECT_EQ(ReadFile(out), "new");
}

TEST_F(PostDataTest, AnHttpErrorStatusIsAReplyNotAFailure) {
  for (const int status : {404, 500}) {
    const std::string page = "<h1>status " + std::to_string(status) + "</h1>\n";
    server.SetReply(HttpReply(status, page));
    EXPECT_EQ(Post(server.Url(), "a=1", out), 0) << status;
    EXPECT_EQ(ReadFile(out), page) << status;
  }
}

TEST_F(PostDataTest, TransferFailuresPassLibcurlsCodeThrough) {
  struct Case {
    const char* what;
    Reply reply;
    int32_t result;
    std::string stored;
  };
  // Bytes that arrive before a failure are kept: the second case promises 100 and delivers the 9
  // of "only this". The third case then expects an empty file, so those 9 bytes must be gone
  // although the path is the same.
  const std::vector<Case> cases = {
      {"no reply at all", Reply{"", true}, CURLE_GOT_NOTHING, ""},
      {"body cut short", Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"},
       CURLE_PARTIAL_FILE, "only this"},
      {"not HTTP", Reply{"hello\r\n\r\n"}, CURLE_UNSUPPORTED_PROTOCOL, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.SetReply(c.reply);
    EXPECT_EQ(Post(server.Url(), "a=1", out), c.result);
    EXPECT_EQ(ReadFile(out), c.stored);
  }
}

TEST_F(PostDataTest, AReplyThatCannotBeStoredIsAWriteError) {
  // /dev/full takes the bytes into the stream's buffer and refuses them when
  // they are flushed: a small reply fails at the close, a large one while
  // the transfer runs. Either way the reply was not stored.
  for (const std::size_t size : {std::size_t{10}, std::size_t{1} << 20}) {
    server.SetReply(HttpReply(200, std::string(size, 'r')));
    EXPECT_EQ(Post(server.Url(), "a=1", "/dev/full"), CURLE_WRITE_ERROR) << size;
  }
}

// The test server stands in for the proxy here: it records the request line
// in absolute form and the Proxy-Authorization header as they arrive.
class ProxySettingsTest : public PostDataTest {
 protected:
  // The .invalid domain is reserved and never resolves, so a call that bypassed the proxy could
  // not succeed.
  const std::string origin = "http://origin.invalid/path?q=1";
};

TEST_F(ProxySettingsTest, TheProxyHostAndPortAreUsedAsGiven) {
  const std::string host_and_port = "127.0.0.1:" + std::to_string(server.port());
  // Three spellings of one proxy: separate host and port, both in the host string, and a full URL.
  // All must produce the same request.
  const std::vector<Proxy> proxies = {
      {"127.0.0.1", server.port(), "", ""},
      {host_and_port, 0, "", ""},  // port 0: the port option is left alone
      {"http://" + host_and_port, 0, "", ""},
  };
  for (const Proxy& proxy : proxies) {
    ASSERT_EQ(Post(origin, "a=1", out, proxy), 0) << proxy.host;
  }
  for (const auto& request : server.requests()) {
    EXPECT_EQ(RequestText(request, server.port()),
              "POST http://origin.invalid/path?q=1 HTTP/1.1\r\n"
              "Host: origin.invalid\r\n"
              "Accept: */*\r\n"
              "Proxy-Connection: Keep-Alive\r\n"
              "Content-Length: 3\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n"
              "\r\n"
              "a=1");
  }
  // The loop above would pass with no requests at all; this count rules that out.
  EXPECT_EQ(server.requests().size(), proxies.size());
}

TEST_F(ProxySettingsTest, AnEmptyProxyHostIgnoresTheOtherSettings) {
  // Nothing listens on this port, so applying it in spite of the empty host would make the call
  // fail.
  const Proxy proxy{"", UnusedPort(), "alice", testing_support::Secret("secret")};
  ASSERT_EQ(Post(server.Url("/direct"), "a=1", out, proxy), 0);
  ASSERT_EQ(server.requests().size(), 1U);
  // A direct request names just the path; one sent through a proxy would carry the absolute URL.
  EXPECT_EQ(server.requests()[0].target, "/direct");
  EXPECT_EQ(server.requests()[0].Header("proxy-authorization"), "");
}

TEST_F(ProxySettingsTest, CredentialsReachTheProxyExactlyAsGiven) {
  struct Case {
    std::string user;
    std::string password;
  };
  // User and password are joined by one colon and encoded as they stand: "us:er" with "pa:ss@word"
  // must arrive as the Base64 of "us:er:pa:ss@word", and "a%41b" must not turn into "aAb".
  const std::vector<Case> cases = {
      {"alice", "s3cret"},
      {"alice", ""},                                     // the user name and a colon
      {"a%41b", "p%3Aw%"},                               // percent signs are not decoded
      {"us:er", "pa:ss@word"},                           // colons stay where they stand
      {"ren\xc3\xa9", "\xe2\x82\xac+ /?#"},              // non-ASCII bytes and URL syntax
      {std::string(3000, 'u'), std::string(5000, 'p')},  // no length limit
  };
  for (const Case& c : cases) {
    testing_support::Secret(c.password);
    ASSERT_EQ(Post(origin, "a=1", out, {"127.0.0.1", server.port(), c.user, c.password}), 0);
  }
  const auto requests = server.requests();
  // Equal counts show that the credentials go out with the first request, without a refused
  // attempt before it.
  ASSERT_EQ(requests.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(RequestText(requests[i], server.port()),
              "POST http://origin.invalid/path?q=1 HTTP/1.1\r\n"
              "Host: origin.invalid\r\n"
              "Proxy-Authorization: Basic " +
                  Base64(cases[i].user + ":" + cases[i].password) +
                  "\r\n"
                  "Accept: */*\r\n"
                  "Proxy-Connection: Keep-Alive\r\n"
                  "Content-Length: 3\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\n"
                  "\r\n"
                  "a=1")
        << "case #" << i;
  }
}

}  // namespace
