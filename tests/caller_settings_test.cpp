// The transfer goes exactly where the caller said, through exactly the proxy
// the caller named, in HTTP or HTTPS only; nothing from the environment
// changes that, and what the trace shows of a URL hides its password.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ZELTOurl.h"
#include "frame/trace.h"
#include "frame/transfer.h"
#include "support/files.h"
#include "support/test_server.h"
#include "support/trace_capture.h"

namespace {

using testing_support::Exists;
using testing_support::HttpReply;
using testing_support::ReadFile;
using testing_support::RequestText;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::TraceCapture;
using testing_support::WriteFile;

struct Proxy {
  std::string host;
  int32_t port = 0;
  std::string user;
  std::string password;
};

// Each operation called the same way, with a reply every one of them takes.
struct Operation {
  const char* name;
  std::function<int32_t(const Proxy&, const std::string& url, const std::string& out)> call;
};

class CallerSettingsTest : public ::testing::Test {
 protected:
  CallerSettingsTest() {
    WriteFile(attachment, "attached");
    server.SetReply(HttpReply(200, "ok", {"Content-disposition: filename=got.bin"}));
  }

  std::vector<Operation> Operations() {
    return {
        {"post",
         [](const Proxy& p, const std::string& url, const std::string& out) {
           return QelUrlPostData(p.host.c_str(), p.port, p.user.c_str(), p.password.c_str(),
                                 url.c_str(), "a=1", out.c_str());
         }},
        {"upload",
         [this](const Proxy& p, const std::string& url, const std::string& out) {
           char parameters[] = "a=1";
           return QelUrlPostDataAndFile(p.host.c_str(), p.port, p.user.c_str(), p.password.c_str(),
                                        url.c_str(), parameters, "f", attachment.c_str(),
                                        out.c_str());
         }},
        {"send",
         [this](const Proxy& p, const std::string& url, const std::string& out) {
           return QelUrlSendMsgAndFile(p.host.c_str(), p.port, p.user.c_str(), p.password.c_str(),
                                       url.c_str(), "d", "m", "p", "de", "te", "tm", "k",
                                       attachment.c_str(), out.c_str());
         }},
        {"download",
         [](const Proxy& p, const std::string& url, const std::string& out) {
           return QelUrlDownloadKT(p.host.c_str(), p.port, p.user.c_str(), p.password.c_str(),
                                   url.c_str(), "a=1", out.c_str());
         }},
    };
  }

  TestServer server;
  TempDir dir;
  const std::string out = dir.File("out.txt");
  const std::string attachment = dir.File("attachment.txt");
};

// Sets environment variables for one scope and takes them away after.
class Environment {
 public:
  Environment(std::initializer_list<std::pair<const char*, std::string>> variables) {
    for (const auto& [name, value] : variables) {
      setenv(name, value.c_str(), 1);
      names_.push_back(name);
    }
  }
  ~Environment() {
    for (const char* name : names_) {
      unsetenv(name);
    }
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  std::vector<const char*> names_;
};

TEST_F(CallerSettingsTest, NoProxyGivenMeansNoneFromTheEnvironment) {
  TestServer decoy;
  const std::string decoy_url = "http://127.0.0.1:" + std::to_string(decoy.port());
  for (const char* variable : {"http_proxy", "ALL_PROXY", "all_proxy"}) {
    SCOPED_TRACE(variable);
    const Environment environment{{variable, decoy_url}};
    for (const Operation& operation : Operations()) {
      EXPECT_EQ(operation.call({}, server.Url("/direct"), out), 0) << operation.name;
    }
  }
  EXPECT_EQ(decoy.connections(), 0);
  ASSERT_EQ(server.requests().size(), 12U);
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.target, "/direct");
  }
}

TEST_F(CallerSettingsTest, AGivenProxyIsNeverBypassed) {
  // The test server stands in for the proxy; the origin does not exist, so
  // a request that went around the proxy would fail.
  const Proxy proxy{"127.0.0.1", server.port(), "", ""};
  for (const char* variable : {"NO_PROXY", "no_proxy"}) {
    for (const char* value : {"*", "origin.invalid", "127.0.0.1"}) {
      SCOPED_TRACE(std::string(variable) + "=" + value);
      const Environment environment{{variable, value}};
      for (const Operation& operation : Operations()) {
        EXPECT_EQ(operation.call(proxy, "http://origin.invalid/x", out), 0) << operation.name;
      }
    }
  }
  ASSERT_EQ(server.requests().size(), 24U);
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.target, "http://origin.invalid/x");
  }
}

TEST_F(CallerSettingsTest, AnIPv6ProxyWorksAsTheCallerWritesIt) {
  std::unique_ptr<TestServer> proxy;
  try {
    proxy = std::make_unique<TestServer>(TestServer::Address::kIPv6Loopback);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  const std::string port = std::to_string(proxy->port());
  const std::vector<Proxy> proxies = {
      {"::1", proxy->port(), "", ""},
      {"[::1]", proxy->port(), "", ""},
      {"[::1]:" + port, 0, "", ""},
      {"http://[::1]:" + port, 0, "", ""},
      {"0:0:0:0:0:0:0:1", proxy->port(), "", ""},
  };
  for (const Proxy& p : proxies) {
    EXPECT_EQ(Operations()[0].call(p, "http://origin.invalid/six", out), 0) << p.host;
  }
  ASSERT_EQ(proxy->requests().size(), proxies.size());
  for (const auto& request : proxy->requests()) {
    EXPECT_EQ(request.target, "http://origin.invalid/six");
  }
}

TEST(ProxyHostTest, OnlyABareAddressWithTwoColonsGetsBrackets) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"::1", "[::1]"},
      {"fe80::1:2", "[fe80::1:2]"},
      {"[::1]", "[::1]"},
      {"[::1]:3128", "[::1]:3128"},
      {"http://[::1]:3128", "http://[::1]:3128"},
      {"proxy.example", "proxy.example"},
      {"10.0.0.1:3128", "10.0.0.1:3128"},
      {"http://user:pw@proxy:3128", "http://user:pw@proxy:3128"},
      {"user:password@127.0.0.1:3128", "user:password@127.0.0.1:3128"},
      {"user:pw@::1", "user:pw@::1"},
      {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]"},
      {"fe80::1%eth0", "[fe80::1%eth0]"},
      {"fe80::1%25eth0", "[fe80::1%25eth0]"},
      {"fe80::1%", "fe80::1%"},
      {"fe80::1%eth0/x", "fe80::1%eth0/x"},
      {"proxy::1", "proxy::1"},
      {"cafe::1", "[cafe::1]"},
      {"[::1", "[::1"},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(zeltourl::ProxyHost(given), expected) << given;
  }
}

TEST_F(CallerSettingsTest, OnlyHttpAndHttpsAreSpoken) {
  WriteFile(dir.File("local.txt"), "a local file");
  const std::string port = std::to_string(server.port());
  const std::vector<std::string> urls = {
      "file://" + dir.File("local.txt"),        "FILE://" + dir.File("local.txt"),
      "gopher://127.0.0.1:" + port + "/1hello", "dict://127.0.0.1:" + port + "/d:word",
      "ftp://127.0.0.1:" + port + "/x",         "telnet://127.0.0.1:" + port,
      "tftp://127.0.0.1:" + port + "/x",
  };
  for (const std::string& url : urls) {
    for (const Operation& operation : Operations()) {
      SCOPED_TRACE(std::string(operation.name) + " " + url);
      WriteFile(out, "stale");
      EXPECT_EQ(operation.call({}, url, out), CURLE_UNSUPPORTED_PROTOCOL);
      EXPECT_EQ(ReadFile(out), "");
    }
  }
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"attachment.txt", "local.txt", "out.txt"}));
}

TEST_F(CallerSettingsTest, AUrlWithoutASchemeGoesOutAsHttp) {
  // libcurl would otherwise guess the protocol from a host name such as
  // ftp.*; every *.localhost name is the loopback host.
  const std::string port = std::to_string(server.port());
  for (const std::string& url :
       {"127.0.0.1:" + port + "/plain", "ftp.localhost:" + port + "/plain"}) {
    EXPECT_EQ(Operations()[0].call({}, url, out), 0) << url;
  }
  ASSERT_EQ(server.requests().size(), 2U);
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.method + " " + request.target, "POST /plain");
  }
}

TEST(WithoutPasswordTest, MasksOnlyThePasswordOfTheUserinfo) {
  if (!ZELTOURL_TRACE) {
    GTEST_SKIP() << "built without the trace";
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://user:pw@host/path", "http://user:***@host/path"},
      // The password may hold "@" and "/": masked up to the last "@".
      {"https://u:p:q@host:8443/a@b", "https://u:***@b"},
      {"http://u:p%40x@h", "http://u:***@h"},
      {"http://user@host/", "http://user@host/"},
      {"http://host/path?mail=a:b@c", "http://host/path?mail=a:b@c"},
      {"user:pw@proxy:3128", "user:***@proxy:3128"},
      {"user:secret@host/dl?next=http://other/", "user:***@host/dl?next=http://other/"},
      {"http://u:p#x?y@host/", "http://u:***@host/"},
      {"proxy:3128", "proxy:3128"},
      {"::1", "::1"},
      {"", ""},
      // Every spelling libcurl takes, and some it refuses but quotes.
      {"HTTP://u:pw@h/", "HTTP://u:***@h/"},
      {"http:/u:pw@h/", "http:/u:***@h/"},
      {"http:///u:pw@h/", "http:///u:***@h/"},
      {"http:////u:pw@h/", "http:////u:***@h/"},
      {"socks5h://u:pw@h:1080", "socks5h://u:***@h:1080"},
      {"http://u:p/w@h/", "http://u:***@h/"},
      {"http://u:p?w@h/", "http://u:***@h/"},
      {"http://u:p#w@h/", "http://u:***@h/"},
      {"http://u:p@w@h/", "http://u:***@h/"},
      {"http://u:a@b/c@h/", "http://u:***@h/"},
      {"http://:pw@h/", "http://:***@h/"},
      {"http://u:@h/", "http://u:***@h/"},
      {"http://a@b:pw@h/", "http://a@b:***@h/"},
      {"http:u:pw@h/", "http:***@h/"},
      {"u:/pw@h:1", "u:***@h:1"},
      {"ftp://u:pw@h/", "ftp:***@h/"},
      {"http://u:pw@[::1]:3128", "http://u:***@[::1]:3128"},
      {"[::1]:3128", "[::1]:3128"},
      // When in doubt, more: a port then an "@" might be a password.
      {"http://h:8080/mail@x", "http://h:***@x"},
      {"http://h/a:b@c", "http://h/a:b@c"},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(zeltourl::WithoutPassword(given), expected) << given;
  }
}

TEST(WithoutSecretsTest, MasksEachSecretAsGivenDecodedAndEncoded) {
  struct Case {
    std::string text;
    std::string first;
    std::string second;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"in 'http://u:s3cret@h'", "s3cret", "", "in 'http://u:***@h'"},
      {"p%40ss and p@ss", "p%40ss", "", "*** and ***"},
      {"a%2Fb%3Ac and a/b:c", "a/b:c", "", "*** and ***"},
      {"abcd", "ab", "bcd", "***"},
      {"xabx ab", "", "ab", "x***x ***"},
      {"nothing here", "", "zz", "nothing here"},
      {"", "x", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zeltourl::WithoutSecrets(c.text, {c.first, c.second}), c.expected) << c.text;
  }
}

TEST_F(CallerSettingsTest, LibcurlsErrorTextIsTracedWithoutThePasswords) {
  if (!ZELTOURL_TRACE) {
    GTEST_SKIP() << "built without the trace";
  }
  // Proxy texts that libcurl refuses, quoting them whole in its error text.
  const std::string secret = testing_support::Secret("Qx7errtext");
  const std::vector<std::string> proxies = {
      "ftp://u:" + secret + "@127.0.0.1:1",     "http://u:" + secret + "@[bad",
      "http://u:ab/" + secret + "@127.0.0.1:1", "user:/" + secret + "@127.0.0.1:1",
      "http://u:" + secret + "#x@[bad",
  };
  for (const std::string& proxy : proxies) {
    SCOPED_TRACE(proxy);
    zeltourl::Transfer transfer(curl_easy_init());
    ASSERT_TRUE(transfer);
    transfer.KeepErrorText();
    transfer.SetTarget("http://origin.invalid/");
    ASSERT_TRUE(transfer.OpenResponse(out.c_str(), zeltourl::platform::StreamMode::kBinary));
    transfer.ApplyProxy({proxy.c_str(), 0, "user", secret.c_str()});
    EXPECT_NE(transfer.CloseResponse(transfer.Perform()), 0);
    ASSERT_NE(std::string(transfer.error_text()).find(secret), std::string::npos)
        << transfer.error_text();
    const std::string traced = transfer.TracedErrorText();
    EXPECT_EQ(traced.find(secret), std::string::npos) << traced;
    EXPECT_NE(traced.find("'" + zeltourl::WithoutPassword(proxy) + "'"), std::string::npos)
        << traced;
  }
  zeltourl::Transfer quiet(curl_easy_init());
  EXPECT_EQ(quiet.TracedErrorText(), "");
}

TEST_F(CallerSettingsTest, PasswordsInTheUrlOrTheProxyAreNotTraced) {
  const std::string url_password = testing_support::Secret("url-secret-1");
  const std::string proxy_password = testing_support::Secret("proxy-secret-2");
  const std::string proxy = "http://puser:" + proxy_password + "@127.0.0.1";
  const std::string url = "http://user:" + url_password + "@origin.invalid/dl";
  TraceCapture trace;
  for (const Operation& operation : Operations()) {
    EXPECT_EQ(operation.call({proxy, server.port(), "", ""}, url, out), 0) << operation.name;
  }
  const auto messages = trace.messages();
  if (ZELTOURL_TRACE) {
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "QelUrlDownloadKT: URL :: http://user:***@origin.invalid/dl\n"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "QelUrlDownloadKT: Proxy :: http://puser:***@127.0.0.1:" +
                            std::to_string(server.port()) + "\n"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "QelUrlPostDataAndFile: sUrl: http://user:***@origin.invalid/dl"),
              messages.end());
  }
  for (const std::string& message : messages) {
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  }
}

TEST_F(CallerSettingsTest, AnAttachmentThatIsTheResponseFileIsRefusedUntouched) {
  symlink(attachment.c_str(), dir.File("link-to-attachment").c_str());
  for (const std::string& response :
       {attachment, dir.File("link-to-attachment"), dir.path() + "/./attachment.txt"}) {
    for (std::size_t i = 1; i <= 2; ++i) {  // the two multipart operations
      SCOPED_TRACE(std::string(Operations()[i].name) + " " + response);
      EXPECT_EQ(Operations()[i].call({}, server.Url(), response), ZELTOURL_FILE_ERROR);
      EXPECT_EQ(ReadFile(attachment), "attached");
    }
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(CallerSettingsTest, AnAttachmentThatIsNotARegularFileIsAReadError) {
  ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0700), 0);
  const std::vector<std::function<int32_t()>> calls = {
      [&] {
        char parameters[] = "a=1";
        return QelUrlPostDataAndFile("", 0, "", "", server.Url().c_str(), parameters, "f",
                                     dir.File("folder").c_str(), out.c_str());
      },
      [&] {
        return QelUrlSendMsgAndFile("", 0, "", "", server.Url().c_str(), "", "", "", "", "", "", "",
                                    dir.File("folder").c_str(), out.c_str());
      },
  };
  for (const auto& call : calls) {
    WriteFile(out, "stale");
    EXPECT_EQ(call(), CURLE_READ_ERROR);
    EXPECT_EQ(ReadFile(out), "");
  }
  EXPECT_EQ(server.connections(), 0);
}

}  // namespace
