// The transfer goes exactly where the caller said, through exactly the proxy
// the caller named, in HTTP or HTTPS only; nothing from the environment
// changes that, and what the trace shows of a URL hides its password.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "ZELTOurl.h"
#include "frame/trace.h"
#include "frame/transfer.h"
#include "support/files.h"
#include "support/operations.h"
#include "support/test_server.h"
#include "support/trace_capture.h"

namespace {

using testing_support::Exists;
using testing_support::HttpReply;
using testing_support::kOperations;
using testing_support::Operation;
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

class CallerSettingsTest : public ::testing::Test {
 protected:
  CallerSettingsTest() {
    WriteFile(attachment, "attached");
    server.SetReply(HttpReply(200, "ok", {"Content-disposition: filename=got.bin"}));
  }

  // The operation called through proxy for url, with the fixture's files.
  int32_t Call(const Operation& operation, const Proxy& proxy, const std::string& url,
               const std::string& response = "") const {
    testing_support::CallArguments call;
    call.proxy = proxy.host;
    call.port = proxy.port;
    call.user = proxy.user;
    call.password = proxy.password;
    call.url = url;
    call.attachment = attachment;
    call.out = response.empty() ? out : response;
    return testing_support::Call(operation, call);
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
    for (const Operation& operation : kOperations) {
      EXPECT_EQ(Call(operation, {}, server.Url("/direct")), 0) << operation.name;
    }
  }
  EXPECT_EQ(decoy.connections(), 0);
  ASSERT_EQ(server.requests().size(), 3 * std::size(kOperations));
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
      for (const Operation& operation : kOperations) {
        EXPECT_EQ(Call(operation, proxy, "http://origin.invalid/x"), 0) << operation.name;
      }
    }
  }
  ASSERT_EQ(server.requests().size(), 6 * std::size(kOperations));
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
  proxy->SetReply(HttpReply(200, "ok", {"Content-disposition: filename=got.bin"}));
  const std::string port = std::to_string(proxy->port());
  const std::vector<Proxy> proxies = {
      {"::1", proxy->port(), "", ""},
      {"[::1]", proxy->port(), "", ""},
      {"[::1]:" + port, 0, "", ""},
      {"http://[::1]:" + port, 0, "", ""},
      {"0:0:0:0:0:0:0:1", proxy->port(), "", ""},
  };
  for (const Proxy& p : proxies) {
    for (const Operation& operation : kOperations) {
      EXPECT_EQ(Call(operation, p, "http://origin.invalid/six"), 0)
          << operation.name << " " << p.host;
    }
  }
  ASSERT_EQ(proxy->requests().size(), proxies.size() * std::size(kOperations));
  for (const auto& request : proxy->requests()) {
    EXPECT_EQ(request.target, "http://origin.invalid/six");
  }
}

TEST_F(CallerSettingsTest, AProxyWithCredentialsAndNoSchemeIsUsedAsWritten) {
  // "user:password@host:port" holds two colons, and is no IPv6 address.
  TestServer decoy;
  const Environment environment{{"http_proxy", "http://127.0.0.1:" + std::to_string(decoy.port())}};
  const std::string password = testing_support::Secret("pw-in-proxy-3");
  const std::string port = std::to_string(server.port());
  const std::vector<Proxy> proxies = {
      {"user:" + password + "@127.0.0.1:" + port, 0, "", ""},
      {"user:" + password + "@127.0.0.1", server.port(), "", ""},
      {"http://user:" + password + "@127.0.0.1:" + port, 0, "", ""},
  };
  for (const Proxy& proxy : proxies) {
    for (const Operation& operation : kOperations) {
      EXPECT_EQ(Call(operation, proxy, "http://origin.invalid/x"), 0)
          << operation.name << " " << proxy.host;
    }
  }
  EXPECT_EQ(decoy.connections(), 0);
  ASSERT_EQ(server.requests().size(), proxies.size() * std::size(kOperations));
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.target, "http://origin.invalid/x");
    EXPECT_EQ(request.Header("proxy-authorization"),
              "Basic " + testing_support::Base64("user:" + password));
  }
}

TEST_F(CallerSettingsTest, AProxySettingLibcurlRefusesFailsTheCallWithNothingSent) {
  // libcurl's CURL_MAX_INPUT_LENGTH: it refuses a longer text for an option.
  constexpr std::size_t kInputLimit = 8000000;
  TestServer proxy;
  TestServer decoy;
  const Environment environment{{"http_proxy", "http://127.0.0.1:" + std::to_string(decoy.port())}};
  const std::string proxy_address = "127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    const char* what;
    Proxy proxy;
  };
  const std::vector<Case> cases = {
      {"a proxy over libcurl's input limit",
       {proxy_address + "/" + std::string(kInputLimit, 'p'), 0, "", ""}},
      {"credentials over libcurl's input limit",
       {proxy_address, 0, std::string(kInputLimit, 'u'), "pw"}},
      {"a proxy port below 0", {"127.0.0.1", -1, "", ""}},
      {"a proxy port over 65535", {"127.0.0.1", 65536, "", ""}},
  };
  for (const Case& c : cases) {
    for (const Operation& operation : kOperations) {
      SCOPED_TRACE(std::string(operation.name) + ": " + c.what);
      WriteFile(out, "stale");
      EXPECT_EQ(Call(operation, c.proxy, server.Url("/direct")), CURLE_BAD_FUNCTION_ARGUMENT);
      EXPECT_EQ(ReadFile(out), "");
    }
  }
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(proxy.connections(), 0);
  EXPECT_EQ(decoy.connections(), 0);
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
    for (const Operation& operation : kOperations) {
      SCOPED_TRACE(std::string(operation.name) + " " + url);
      WriteFile(out, "stale");
      EXPECT_EQ(Call(operation, {}, url), CURLE_UNSUPPORTED_PROTOCOL);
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
    for (const Operation& operation : kOperations) {
      EXPECT_EQ(Call(operation, {}, url), 0) << operation.name << " " << url;
    }
  }
  ASSERT_EQ(server.requests().size(), 2 * std::size(kOperations));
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
    const std::string traced = transfer.TracedErrorText();
    EXPECT_EQ(traced.find(secret), std::string::npos) << traced;
    EXPECT_NE(traced.find("'" + zeltourl::WithoutPassword(proxy) + "'"), std::string::npos)
        << traced;
  }
  zeltourl::Transfer quiet(curl_easy_init());
  EXPECT_EQ(quiet.TracedErrorText(), "");
}

TEST_F(CallerSettingsTest, AnErrorTextCutInsideAPasswordShowsNoPartOfIt) {
  if (!ZELTOURL_TRACE) {
    GTEST_SKIP() << "built without the trace";
  }
  // libcurl's error buffer holds 255 characters; it cuts what it quotes.
  std::string token;
  for (int i = 0; i < 421; ++i) {
    token += static_cast<char>('a' + (i * 7) % 26);
  }
  const std::string secret = testing_support::Secret(token);
  const std::vector<std::string> proxies = {
      "ftp://u:" + secret + "@127.0.0.1:1",
      "ftp://" + std::string(211, 'u') + ":" + secret + "@127.0.0.1:1",
      "ftp://" + std::string(214, 'u') + ":" + secret.substr(0, 12) + "@127.0.0.1:1",
  };
  for (const std::string& proxy : proxies) {
    SCOPED_TRACE(proxy.substr(0, 40));
    zeltourl::Transfer transfer(curl_easy_init());
    ASSERT_TRUE(transfer);
    transfer.KeepErrorText();
    transfer.SetTarget("http://origin.invalid/");
    ASSERT_TRUE(transfer.OpenResponse(out.c_str(), zeltourl::platform::StreamMode::kBinary));
    transfer.ApplyProxy({proxy.c_str(), 0, "", ""});
    EXPECT_NE(transfer.CloseResponse(transfer.Perform()), 0);
    const std::string traced = transfer.TracedErrorText();
    EXPECT_NE(traced.find("***"), std::string::npos) << traced;
    // No four characters of the password in a row, wherever the cut fell.
    for (std::size_t at = 0; at + 4 <= secret.size(); ++at) {
      ASSERT_EQ(traced.find(secret.substr(at, 4)), std::string::npos) << traced;
    }
  }
  EXPECT_EQ(zeltourl::WithoutSecrets("in 'http://u:s3cr", {"s3cret"}, true), "in 'http://u:***");
  EXPECT_EQ(zeltourl::WithoutSecrets("in 'http://u:s3cr", {"s3cret"}), "in 'http://u:s3cr");
}

TEST_F(CallerSettingsTest, PasswordsInTheUrlOrTheProxyAreNotTraced) {
  const std::string url_password = testing_support::Secret("url-secret-1");
  const std::string proxy_password = testing_support::Secret("proxy-secret-2");
  const std::string proxy = "http://puser:" + proxy_password + "@127.0.0.1";
  const std::string url = "http://user:" + url_password + "@origin.invalid/dl";
  TraceCapture trace;
  for (const Operation& operation : kOperations) {
    EXPECT_EQ(Call(operation, {proxy, server.port(), "", ""}, url), 0) << operation.name;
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

TEST_F(CallerSettingsTest, NoSpellingOfAPasswordReachesTheTrace) {
  // %PW% is a password of its own for each case and operation, %PORT% the
  // test server's port, which stands in for the origin or for the proxy.
  struct Case {
    std::string proxy;
    std::string url;
    std::string proxy_password;
  };
  const std::string kDirect = "127.0.0.1:%PORT%/dl";
  const std::string kOrigin = "http://origin.invalid/dl";
  const std::vector<Case> cases = {
      {"", "http://u:%PW%@" + kDirect, ""},
      {"", "u:%PW%@" + kDirect, ""},
      {"", "http:/u:%PW%@" + kDirect, ""},
      {"", "http:///u:%PW%@" + kDirect, ""},
      {"", "http:////u:%PW%@" + kDirect, ""},
      {"", "HTTP://u:%PW%@" + kDirect + "?next=a@b", ""},
      {"", "http://u:%PW%/%PW%@" + kDirect, ""},
      {"", "http://u:%PW%?%PW%@" + kDirect, ""},
      {"", "http://u:%PW%#%PW%@" + kDirect, ""},
      {"", "http://u:%PW%@%PW%@" + kDirect, ""},
      {"", "http://u:%PW%:%PW%@" + kDirect, ""},
      {"", "http://u:%PW%%40%PW%@" + kDirect, ""},
      {"", "ftp://u:%PW%@" + kDirect, ""},
      {"http://u:%PW%@127.0.0.1:%PORT%", kOrigin, ""},
      {"u:%PW%@127.0.0.1:%PORT%", kOrigin, ""},
      {"http:/u:%PW%@127.0.0.1:%PORT%", kOrigin, ""},
      {"http://u:%PW%#%PW%@127.0.0.1:%PORT%", kOrigin, ""},
      // A port that refuses: the test server would wait for an HTTP request.
      {"socks5h://u:%PW%@127.0.0.1:%UNUSED%", kOrigin, ""},
      // libcurl refuses these, quoting the proxy whole in its error text.
      {"ftp://u:%PW%@127.0.0.1:%PORT%", kOrigin, ""},
      {"http://u:%PW%@[bad", kOrigin, ""},
      {"http://u:%PW%/%PW%@127.0.0.1:%PORT%", kOrigin, ""},
      {"u:/%PW%@127.0.0.1:%PORT%", kOrigin, ""},
      {"127.0.0.1:%PORT%", kOrigin, "%PW%:/@%% %PW%"},
      {"ftp://127.0.0.1:%PORT%", kOrigin, "%PW%"},
  };
  const auto fill = [&](std::string text, const std::string& password) {
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"%PW%", password},
          {"%PORT%", std::to_string(server.port())},
          {"%UNUSED%", std::to_string(testing_support::UnusedPort())}}) {
      for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
        text.replace(at, name.size(), value);
        at += value.size();
      }
    }
    return text;
  };
  int serial = 0;
  for (const Case& c : cases) {
    for (const Operation& operation : kOperations) {
      const std::string password = testing_support::Secret("Kq" + std::to_string(++serial) + "zW");
      const Proxy proxy{fill(c.proxy, password), 0, c.proxy_password.empty() ? "" : "user",
                        fill(c.proxy_password, password)};
      const std::string url = fill(c.url, password);
      SCOPED_TRACE(std::string(operation.name) + " " + proxy.host + " " + url);
      TraceCapture trace;
      Call(operation, proxy, url);
      bool masked = false;
      for (const std::string& message : trace.messages()) {
        EXPECT_EQ(message.find(password), std::string::npos) << message;
        masked = masked || message.find("***") != std::string::npos;
      }
      // The download traces the URL and the proxy, masked.
      const bool in_text = (c.proxy + c.url).find("%PW%") != std::string::npos;
      if (ZELTOURL_TRACE && in_text && operation.stored == testing_support::Stored::kSavedPath) {
        EXPECT_TRUE(masked);
      }
    }
  }
}

TEST_F(CallerSettingsTest, AnAttachmentThatIsTheResponseFileIsRefusedUntouched) {
  symlink(attachment.c_str(), dir.File("link-to-attachment").c_str());
  for (const std::string& response :
       {attachment, dir.File("link-to-attachment"), dir.path() + "/./attachment.txt"}) {
    for (const Operation& operation : kOperations) {
      if (operation.attaches) {
        SCOPED_TRACE(std::string(operation.name) + " " + response);
        EXPECT_EQ(Call(operation, {}, server.Url(), response), ZELTOURL_FILE_ERROR);
        EXPECT_EQ(ReadFile(attachment), "attached");
      }
    }
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(CallerSettingsTest, AnAttachmentThatIsNotARegularFileIsAReadError) {
  ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0700), 0);
  for (const Operation& operation : kOperations) {
    if (operation.attaches) {
      testing_support::CallArguments call;
      call.url = server.Url();
      call.attachment = dir.File("folder");
      call.out = out;
      WriteFile(out, "stale");
      EXPECT_EQ(testing_support::Call(operation, call), CURLE_READ_ERROR) << operation.name;
      EXPECT_EQ(ReadFile(out), "") << operation.name;
    }
  }
  EXPECT_EQ(server.connections(), 0);
}

}  // namespace
