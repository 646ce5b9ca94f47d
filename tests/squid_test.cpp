// Downloads through a real authenticating proxy that rewrites headers:
// Debian's squid with Basic authentication (basic_ncsa_auth over an
// htpasswd file), in front of the loopback test server.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "ZELTOurl.h"
#include "support/files.h"
#include "support/proxy_process.h"
#include "support/test_server.h"
#include "support/trace_capture.h"

namespace {

using testing_support::FindProgram;
using testing_support::HttpReply;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::TestServer;

// squid decodes the credentials itself, so the password can hold what
// libcurl would otherwise decode or split on.
const char* const kUser = "alice";
// If "%41" were decoded, the password would become "paAss:w@rd". The colon and the "@" are the
// marks that split user, password and host in a proxy address.
const char* const kPassword = "pa%41ss:w@rd";

// Returns the first of the two usual install paths that can be executed, or an empty string, which
// SetUpTestSuite takes as not installed.
std::string Helper() {
  for (const char* path : {"/usr/lib/squid/basic_ncsa_auth", "/usr/lib/squid3/basic_ncsa_auth"}) {
    if (access(path, X_OK) == 0) {
      return path;
    }
  }
  return {};
}

// One squid is started for the whole suite, while each test has its own test server, folder and
// output file.
class SquidTest : public testing_support::ProxySuite<SquidTest> {
 protected:
  static void SetUpTestSuite() {
    const std::string squid = FindProgram("squid");
    const std::string htpasswd = FindProgram("htpasswd");
    const std::string helper = Helper();
    const bool installed = !squid.empty() && !htpasswd.empty() && !helper.empty();
    // The first argument is empty when all three programs were found, and otherwise the reason why
    // the proxy cannot run. The function after it prepares the files for a given port and returns
    // the command line to start.
    StartProxy(
        installed ? "" : "squid, htpasswd or basic_ncsa_auth is not installed",
        [&](const TempDir& dir, int port) {
          // squid drops root for its own user, which must reach these files.
          chmod(dir.path().c_str(), 0777);
          const std::string passwd = dir.File("passwd");
          // The password stands in single quotes for the shell, so it must not contain one itself.
          const std::string command =
              htpasswd + " -b -c '" + passwd + "' " + kUser + " '" + kPassword + "' 2>/dev/null";
          if (std::system(command.c_str()) != 0) {
            // Without a password file squid could not check anyone, so a command that fails at
            // once is returned in its place.
            return std::vector<std::string>{"/bin/false"};
          }
          chmod(passwd.c_str(), 0644);
          // The port is part of the names of the configuration and the pid file, so a start on
          // another port does not meet the files of an earlier one.
          const std::string config = dir.File("squid-" + std::to_string(port) + ".conf");
          // Squid applies the first http_access rule that matches, so "allow authed" must come
          // before "deny all". With "cache deny all" no reply is stored, and each test gets its
          // own server's answer.
          testing_support::WriteFile(
              config, "http_port 127.0.0.1:" + std::to_string(port) +
                          "\nvisible_hostname zeltourl-test\n"
                          "auth_param basic program " +
                          helper + " " + passwd +
                          "\nauth_param basic realm zeltourl\n"
                          "auth_param basic children 2 startup=1\n"
                          "acl authed proxy_auth REQUIRED\n"
                          "http_access allow authed\nhttp_access deny all\n"
                          "cache deny all\n"
                          "access_log stdio:" +
                          dir.File("access.log") + "\ncache_log " + dir.File("cache.log") +
                          "\npid_filename " + dir.File("squid-" + std::to_string(port) + ".pid") +
                          "\ncoredump_dir " + dir.path() + "\nshutdown_lifetime 0 seconds\n");
          // With -N squid stays in the foreground, so the process started here is the proxy itself
          // and not a parent that leaves a daemon behind.
          return std::vector<std::string>{squid, "-N", "-f", config};
        });
  }
  void SetUp() override {
    testing_support::Secret(kPassword);
    ProxySuite::SetUp();
  }

  int32_t DownloadThroughSquid(const std::string& password) {
    return QelUrlDownloadKT("127.0.0.1", proxy_->port(), kUser, password.c_str(),
                            server.Url("/dl").c_str(), "file=report.pdf", out.c_str());
  }

  TestServer server;
  TempDir dir;
  const std::string out = dir.File("out.txt");
};

TEST_F(SquidTest, TheRewrittenNamingHeaderStillNamesTheFile) {
  // The explicit length of 4 is needed because the literal begins with a NUL, at which the string
  // would otherwise end, empty.
  const std::string body = std::string("\0\r\n\xff", 4) + std::string(100000, 'b');
  server.SetReply(HttpReply(200, body, {"Content-disposition: filename=report.pdf"}));
  ASSERT_EQ(DownloadThroughSquid(kPassword), 0);
  EXPECT_EQ(ReadFile(dir.File("report.pdf")), body);
  EXPECT_EQ(ReadFile(out), dir.File("report.pdf"));
  // Exactly one request reached the server, and its body came through the proxy unchanged.
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0].body, "file=report.pdf");
}

TEST_F(SquidTest, SquidRewritesTheHeaderNamesCase) {
  // Shown on a reply that is not unpacked, so the capture stays readable.
  server.SetReply(HttpReply(404, "missing", {"Content-disposition: filename=report.pdf"}));
  ASSERT_EQ(DownloadThroughSquid(kPassword), 0);
  EXPECT_NE(ReadFile(out).find("\r\nContent-Disposition: filename=report.pdf\r\n"),
            std::string::npos)
      << ReadFile(out);
}

TEST_F(SquidTest, AWrongPasswordLeavesSquidsRefusalCaptured) {
  server.SetReply(HttpReply(200, "body", {"Content-disposition: filename=report.pdf"}));
  // Only the case of the last letter differs from the right password. The 407 is an answer like
  // any other to the library, so the call returns 0.
  EXPECT_EQ(DownloadThroughSquid(testing_support::Secret("pa%41ss:w@rD")), 0);
  const std::string capture = ReadFile(out);
  EXPECT_EQ(capture.rfind("HTTP/1.1 407 ", 0), 0U) << capture.substr(0, 200);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"out.txt"});
  // Squid refuses before it contacts the target, so the test server sees no connection at all.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(SquidTest, APostWithTheSameCredentialsGetsThrough) {
  server.SetReply(HttpReply(200, "posted"));
  ASSERT_EQ(QelUrlPostData("127.0.0.1", proxy_->port(), kUser, kPassword, server.Url("/p").c_str(),
                           "a=1", out.c_str()),
            0);
  // Unlike the captures of refused downloads above, the output of a post is the bare body, without
  // status line or headers.
  EXPECT_EQ(ReadFile(out), "posted");
}

}  // namespace
