// --help, the version and the manual, each held against the others.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cli_run.h"
#include "support/files.h"
#include "support/test_server.h"

namespace {

using cli_testing::Cli;
using cli_testing::CliRun;
using cli_testing::HelpOption;
using cli_testing::HelpOptions;
using testing_support::ReadFile;

// The library's code is built into the program, which names the libcurl
// it runs on.
TEST(CliHelpTest, VersionSaysTheLibraryIsBuiltInAndNamesLibcurl) {
  for (const char* option : {"--version", "-V"}) {
    const CliRun run = Cli({option});
    EXPECT_EQ(run.status, 0);
    // The expected name comes from the libcurl that this test itself runs on, so the check holds
    // only if the program runs on the same one.
    EXPECT_EQ(run.out, std::string("zeltourl ") + ZELTOURL_VERSION +
                           "\nlibrary: built in\nlibcurl: " + curl_version() + "\n");
  }
}

// The manual's entry for an option, its \- read as -.
std::string ManualEntry(const HelpOption& option) {
  // Builds the exact macro line the manual must contain. .BI sets its arguments in bold and italic
  // by turns and joins them without a space, so the space has to sit inside quotes. For -o, --out
  // with the value FILE the result is .BI "-o, --out " FILE, and without the short name .BI --out
  // " FILE".
  const std::string names =
      option.short_name.empty() ? option.name : option.short_name + ", " + option.name;
  if (option.value.empty()) {
    return ".B " + (option.short_name.empty() ? names : "\"" + names + "\"") + "\n";
  }
  return option.short_name.empty() ? ".BI " + names + " \" " + option.value + "\"\n"
                                   : ".BI \"" + names + " \" " + option.value + "\n";
}

std::string ReadManual() {
  std::string manual = ReadFile(ZELTOURL_MANUAL);
  // The search can resume at the same place, since the dash left there cannot match again and each
  // step shortens the text.
  for (std::size_t at = manual.find("\\-"); at != std::string::npos; at = manual.find("\\-", at)) {
    manual.replace(at, 2, "-");
  }
  return manual;
}

TEST(CliHelpTest, TheManualPageMatchesTheHelp) {
  const std::string manual = ReadManual();
  const std::size_t common_section = manual.find(".SH OPTIONS OF EVERY COMMAND");
  const std::size_t proxy_section = manual.find(".SH PROXY OPTIONS");
  ASSERT_NE(common_section, std::string::npos);
  ASSERT_NE(proxy_section, std::string::npos);
  // Relies on the proxy section coming after the common one in the manual; in the other order the
  // length would wrap around.
  const std::string common = manual.substr(common_section, proxy_section - common_section);
  for (const char* command : {"post", "upload", "send", "download"}) {
    const std::size_t section = manual.find(std::string(".SS ") + command + "\n");
    ASSERT_NE(section, std::string::npos) << command;
    // Starting 4 characters on skips the .SS of this very heading, so .S finds the next heading of
    // either level. The minimum keeps the last command from running into the common section.
    const std::size_t end = std::min(manual.find(".S", section + 4), common_section);
    const std::string own = manual.substr(section, end - section);
    const std::vector<HelpOption> options = HelpOptions(Cli({command, "--help"}).output);
    // A lower bound, so that help text which HelpOptions could not read does not pass as an empty
    // loop.
    EXPECT_GE(options.size(), 11U) << command;
    for (const HelpOption& option : options) {
      const std::string entry = ManualEntry(option);
      const bool proxy = option.name.rfind("--proxy", 0) == 0;
      // Proxy options are looked up from their section onwards, others in the command's own
      // section first and then in the common one. The conditional yields a new string, which the
      // reference keeps alive.
      const std::string& where = proxy ? manual.substr(proxy_section)
                                       : (own.find(entry) != std::string::npos ? own : common);
      EXPECT_NE(where.find(entry), std::string::npos) << command << " " << entry;
    }
  }
  // Every exit status the tool can meet, in --help and in the manual.
  const std::string help = Cli({"--help"}).output;
  const std::size_t exit_section = manual.find(".SH EXIT STATUS");
  ASSERT_NE(exit_section, std::string::npos);
  for (const char* status : {"0", "1", "2", "5", "6", "7", "18", "22", "23", "26", "27", "28", "35",
                             "52", "56", "60", "N"}) {
    // The two spaces before and the one after keep 2 from being found inside 22; the line break
    // does the same for the manual.
    EXPECT_NE(help.find(std::string("\n  ") + status + " "), std::string::npos) << status;
    EXPECT_NE(manual.find(std::string(".B ") + status + "\n", exit_section), std::string::npos)
        << status;
  }
}

// Each example of the manual runs a command with options that its help
// lists, the options of every command also before it.
TEST(CliHelpTest, TheManualsExamplesUseTheCommandsOwnOptions) {
  std::string manual = ReadManual();
  // In the manual \e prints a backslash, so at the end of a line it marks a continued command.
  // Joining the lines lets the loop below read each example as one line.
  for (std::size_t at = manual.find("\\e\n"); at != std::string::npos;
       at = manual.find("\\e\n", at)) {
    manual.replace(at, 3, " ");
  }
  const std::size_t examples = manual.find(".SH EXAMPLES");
  ASSERT_NE(examples, std::string::npos);
  // If no section follows, the count is huge and substr stops at the end of the text.
  const std::string section = manual.substr(examples, manual.find(".SH ", examples + 4) - examples);
  std::size_t count = 0;
  for (std::size_t at = section.find("zeltourl "); at != std::string::npos;
       at = section.find("zeltourl ", at + 1)) {
    std::vector<std::string> words;
    const std::string line = section.substr(at, section.find('\n', at) - at);
    for (std::size_t word = 0; word < line.size();) {
      const std::size_t end = std::min(line.find(' ', word), line.size());
      words.push_back(line.substr(word, end - word));
      word = end + 1;
    }
    std::size_t command = 1;
    // The first word without a dash is taken as the command. An option placed before it must
    // therefore have its value joined on: in -m 5 post the 5 would be read as the command.
    while (command < words.size() && words[command][0] == '-') {
      ++command;
    }
    ASSERT_LT(command, words.size()) << line;
    const std::vector<HelpOption> options = HelpOptions(Cli({words[command], "--help"}).output);
    ASSERT_FALSE(options.empty()) << line;
    ++count;
    for (std::size_t i = 1; i < words.size(); ++i) {
      // Cuts --data=@f to --data. Words that do not start with a dash are values, and a lone - is
      // skipped too, as it means a stream.
      std::string option = words[i].substr(0, words[i].find('='));
      if (i == command || option.size() < 2 || option[0] != '-') {
        continue;
      }
      if (option.rfind("--", 0) != 0) {
        option = option.substr(0, 2);  // -d@file, -xHOST
      }
      const bool listed = std::any_of(options.begin(), options.end(), [&](const HelpOption& o) {
        return o.name == option || o.short_name == option;
      });
      EXPECT_TRUE(listed) << line << ": " << option;
    }
  }
  // Guards against a search that matches too little and so checks nothing.
  EXPECT_GE(count, 7U);
}

TEST(CliHelpTest, HelpDocumentsEveryOption) {
  // The space after --proxy makes sure that the option itself is listed, and not just a longer
  // name that starts with it.
  const std::vector<std::string> every = {
      "-x, --proxy ",  "--proxy-port", "-U, --proxy-user", "--proxy-password",
      "-v, --verbose", "-s, --silent", "-m, --max-time",   "--connect-timeout"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"post", {"--url", "-d, --data", "--data-urlencode", "-o, --out", "-f, --fail"}},
      {"upload", {"--url", "-d, --data", "--field", "--file", "-o, --out"}},
      {"download",
       {"--url", "-d, --data", "--data-urlencode", "-o, --out", "--output-dir", "--overwrite",
        "Content-disposition: filename=NAME", "POST"}},
      {"send",
       {"--url", "--dest", "--mitt", "--prot", "--dataelez", "--tipoelez", "--tipomess", "--key",
        "--file", "-o, --out"}},
  };
  const std::string overview = Cli({"--help"}).output;
  EXPECT_EQ(Cli({"help"}).output, overview);
  for (const auto& [command, options] : commands) {
    // The two spaces in front match a row of the command list, not a mention in running text.
    EXPECT_NE(overview.find("  " + command + " "), std::string::npos) << command;
    const CliRun run = Cli({command, "--help"});
    EXPECT_EQ(run.status, 0);
    // The three ways to ask for a command's help must print the same text, so checking one of them
    // for the options covers them all.
    EXPECT_EQ(Cli({"help", command}).output, run.output);
    EXPECT_EQ(Cli({command, "-h"}).output, run.output);
    for (const auto* list : {&options, &every}) {
      for (const std::string& option : *list) {
        EXPECT_NE(run.output.find(option), std::string::npos) << command << " " << option;
      }
    }
    EXPECT_NE(run.output.find("exit status:"), std::string::npos) << command;
  }
}

}  // namespace
