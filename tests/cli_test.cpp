// The command-line host as a user runs it.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/test_server.h"

namespace {

using testing_support::HttpReply;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::TestServer;

struct CliRun {
  int status;
  std::string output;  // standard output and standard error together
};

std::string Quoted(const std::string& arg) {
  std::string quoted = "'";
  for (const char c : arg) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

CliRun Cli(const std::vector<std::string>& args) {
  std::string command = ZELTOURL_CLI;
  for (const std::string& arg : args) {
    command += " " + Quoted(arg);
  }
  command += " 2>&1";
  CliRun run{-1, ""};
  std::FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    run.output.append(buffer, got);
  }
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(CliTest, PostStoresTheReplyAndPrintsNothing) {
  TestServer server;
  TempDir dir;
  server.SetReply(HttpReply(200, "ok\n"));
  const CliRun run =
      Cli({"post", "--url", server.Url("/p"), "--data", "a=1", "--out", dir.File("reply")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(ReadFile(dir.File("reply")), "ok\n");
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0].body, "a=1");
}

TEST(CliTest, PostGoesThroughTheProxyOptions) {
  TestServer proxy;
  TempDir dir;
  const CliRun run = Cli({"post", "--url", "http://origin.invalid/", "--out", dir.File("reply"),
                          "--proxy", "127.0.0.1", "--proxy-port", std::to_string(proxy.port()),
                          "--proxy-user", "u", "--proxy-password", "p"});
  EXPECT_EQ(run.status, 0) << run.output;
  ASSERT_EQ(proxy.requests().size(), 1U);
  EXPECT_EQ(proxy.requests()[0].Header("proxy-authorization"), "Basic dTpw");
}

TEST(CliTest, FailuresPrintTheResultAndItsMeaning) {
  TempDir dir;
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing_support::UnusedPort());
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"post", "--url", refused, "--out", dir.File("r")},
       "zeltourl: post failed: result 7: Couldn't connect to server\n"},
      {{"post", "--url", refused, "--out", dir.File("missing/r")},
       "zeltourl: post failed: result -1: cannot open the output file\n"},
  };
  for (const Case& c : cases) {
    const CliRun run = Cli(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, c.message);
  }
}

TEST(CliTest, VersionNamesTheLibraryAndLibcurl) {
  const CliRun run = Cli({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, std::string("zeltourl ") + ZELTOURL_VERSION + " (libcurl " +
                            curl_version_info(CURLVERSION_NOW)->version + ")\n");
}

TEST(CliTest, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"nonsense"},
      {"post", "--out", "x"},
      {"post", "--url", "http://h/", "--out", "x", "--bogus", "1"},
      {"post", "--url", "http://h/", "--out", "x", "--proxy-port", "12ab"},
      {"post", "--url"},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(Cli(args).status, 2) << (args.empty() ? "" : args.back());
  }
}

TEST(CliTest, UploadAndSendPostTheirParts) {
  TestServer server;
  TempDir dir;
  testing_support::WriteFile(dir.File("doc.txt"), "document\n");
  server.SetReply(HttpReply(200, "a\nb"));
  const std::vector<std::vector<std::string>> runs = {
      {"upload", "--url", server.Url(), "--data", "x=1&y=2", "--field", "doc", "--file",
       dir.File("doc.txt"), "--out", dir.File("reply")},
      {"send",
       "--url",
       server.Url(),
       "--dest",
       "D",
       "--mitt",
       "M",
       "--prot",
       "P",
       "--dataelez",
       "DE",
       "--tipoelez",
       "TE",
       "--tipomess",
       "TM",
       "--key",
       "K",
       "--file",
       dir.File("doc.txt"),
       "--out",
       dir.File("reply")},
  };
  const std::vector<std::vector<std::string>> expected_fields = {
      {"name=\"x\"\r\n\r\n1\r\n", "name=\"y\"\r\n\r\n2\r\n", "name=\"doc\"; filename=\"doc.txt\""},
      {"name=\"dest\"\r\n\r\nD\r\n", "name=\"tipomess\"\r\n\r\nTM\r\n", "name=\"key\"\r\n\r\nK\r\n",
       "name=\"upload\"; filename=\"doc.txt\""},
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const CliRun run = Cli(runs[i]);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(ReadFile(dir.File("reply")), "a\r\nb");
    ASSERT_EQ(server.requests().size(), i + 1);
    for (const std::string& field : expected_fields[i]) {
      EXPECT_NE(server.requests()[i].body.find(field), std::string::npos) << field;
    }
  }
}

TEST(CliTest, DownloadPrintsThePathOfTheDownloadedFile) {
  TestServer server;
  TempDir dir;
  server.SetReply(HttpReply(200, "pdf bytes", {"Content-disposition: filename=report.pdf"}));
  const CliRun run = Cli({"download", "--url", server.Url(), "--data", "file=report.pdf", "--out",
                          dir.File("out.txt")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, dir.File("report.pdf") + "\n");
  EXPECT_EQ(ReadFile(dir.File("report.pdf")), "pdf bytes");

  server.SetReply(HttpReply(200, "no name"));
  const CliRun unnamed = Cli({"download", "--url", server.Url(), "--out", dir.File("out.txt")});
  EXPECT_EQ(unnamed.status, 1);
  EXPECT_EQ(unnamed.output,
            "zeltourl: download failed: result -1: no file saved: the output file could not be "
            "written, the reply named no usable file, or the named file could not be written\n");
}

// The options a command's --help lists: every "--name" at a line's start.
std::vector<std::string> HelpOptions(const std::string& help) {
  std::vector<std::string> options;
  std::size_t at = 0;
  while ((at = help.find("\n  --", at)) != std::string::npos) {
    const std::size_t start = at + 3;
    options.push_back(help.substr(start, help.find(' ', start) - start));
    at = start;
  }
  return options;
}

TEST(CliTest, TheManualPageMatchesTheHelp) {
  std::string manual = ReadFile(ZELTOURL_MANUAL);
  for (std::size_t at = manual.find("\\-"); at != std::string::npos;
       at = manual.find("\\-", at)) {
    manual.replace(at, 2, "-");
  }
  const std::size_t proxy_section = manual.find(".SH PROXY OPTIONS");
  ASSERT_NE(proxy_section, std::string::npos);
  for (const char* command : {"post", "upload", "send", "download"}) {
    const std::size_t section = manual.find(std::string(".SS ") + command + "\n");
    ASSERT_NE(section, std::string::npos) << command;
    const std::size_t end = std::min(manual.find(".S", section + 4), proxy_section);
    const std::string own = manual.substr(section, end - section);
    const std::vector<std::string> options = HelpOptions(Cli({command, "--help"}).output);
    EXPECT_GE(options.size(), 7U) << command;
    for (const std::string& option : options) {
      const bool proxy = option.rfind("--proxy", 0) == 0;
      const std::string& where = proxy ? manual.substr(proxy_section) : own;
      EXPECT_NE(where.find(".BI " + option + " "), std::string::npos) << command << " " << option;
    }
  }
}

TEST(CliTest, HelpDocumentsEveryOption) {
  const std::vector<std::string> proxy = {"--proxy ", "--proxy-port", "--proxy-user",
                                          "--proxy-password"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"post", {"--url", "--data", "--out"}},
      {"upload", {"--url", "--data", "--field", "--file", "--out"}},
      {"download", {"--url", "--data", "--out"}},
      {"send",
       {"--url", "--dest", "--mitt", "--prot", "--dataelez", "--tipoelez", "--tipomess", "--key",
        "--file", "--out"}},
  };
  const std::string overview = Cli({"--help"}).output;
  for (const auto& [command, options] : commands) {
    EXPECT_NE(overview.find("  " + command + " "), std::string::npos) << command;
    const CliRun run = Cli({command, "--help"});
    EXPECT_EQ(run.status, 0);
    for (const auto* list : {&options, &proxy}) {
      for (const std::string& option : *list) {
        EXPECT_NE(run.output.find(option), std::string::npos) << command << " " << option;
      }
    }
  }
}

}  // namespace
