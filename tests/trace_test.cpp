/*
 * Checks what the trace sends out, for whichever build setting is in force: with ZELTOURL_TRACE
 * on, the formatting and masking tests are compiled, otherwise a single test that nothing is
 * written. Tests of TraceReport create their TraceCapture first and read messages() after the
 * calls, so a lost, split or reordered message shows up. The masking test calls WithoutPassword
 * directly and needs no capture.
 */
#include "frame/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/trace_capture.h"

namespace {

#if ZELTOURL_TRACE

TEST(TraceTest, PassesTheFormattedMessageUnchanged) {
  testing_support::TraceCapture trace;
  // Long enough that formatting into a modest fixed buffer would cut it.
  const std::string long_text(20000, 'v');
  zeltourl::TraceReport("QelUrlDownloadKT: URL :: %s\n", "http://h/p");
  zeltourl::TraceReport("QelUrlPostDataAndFile: sUrl: %s", "no line end");
  zeltourl::TraceReport("QelUrlDownloadKT: tempo totale: %0.3fs\n", 1.23456);
  zeltourl::TraceReport("QelUrlDownloadKT: Parameters :: %s\n", long_text.c_str());
  // The percent signs are in the argument, so they would change only if the formatted text were
  // used as a format a second time.
  zeltourl::TraceReport("%s", "100% literal %s");
  const std::vector<std::string> expected = {
      "QelUrlDownloadKT: URL :: http://h/p\n",
      "QelUrlPostDataAndFile: sUrl: no line end",
      "QelUrlDownloadKT: tempo totale: 1.235s\n",
      "QelUrlDownloadKT: Parameters :: " + long_text + "\n",
      "100% literal %s",
  };
  EXPECT_EQ(trace.messages(), expected);
}

TEST(TraceTest, EverySpellingOfAPasswordIsMasked) {
  // Every combination of the parts a caller may write, libcurl's spellings
  // among them. Q and Z appear in the passwords only, so neither may be
  // left in what is traced.
  const std::vector<std::string> schemes = {"", "http:", "HTTPS:", "socks5h:", "ftp:", "u:"};
  const std::vector<std::string> slashes = {"", "/", "//", "///", "////"};
  const std::vector<std::string> users = {"u", "", "a@b", "us%3Aer"};
  const std::vector<std::string> passwords = {"QZ",  "Q/Z", "Q?Z", "Q#Z",   "Q@Z",
                                              "Q:Z", "Q;Z", "",    "Q%40Z", "/QZ"};
  const std::vector<std::string> hosts = {"h", "h:8080", "127.0.0.1:3128", "[::1]:3128"};
  const std::vector<std::string> rests = {"", "/", "/dl?file=x", "/a@b", "?q=x@y", "#f@g"};
  for (const std::string& scheme : schemes) {
    for (const std::string& slash : slashes) {
      for (const std::string& user : users) {
        for (const std::string& password : passwords) {
          for (const std::string& host : hosts) {
            for (const std::string& rest : rests) {
              const std::string text = scheme + slash + user + ":" + password + "@" + host + rest;
              const std::string traced = zeltourl::WithoutPassword(text);
              EXPECT_EQ(traced.find_first_of("QZ"), std::string::npos) << text << " " << traced;
              // The mask is expected for the empty password too, as in "u:@h".
              EXPECT_NE(traced.find("***"), std::string::npos) << text << " " << traced;
            }
          }
        }
      }
    }
  }
}

#else

TEST(TraceTest, ABuildWithoutTraceWritesNothing) {
  testing_support::TraceCapture trace;
  zeltourl::TraceReport("QelUrlDownloadKT: URL :: %s\n", "http://h/p");
  EXPECT_TRUE(trace.messages().empty());
}

#endif

}  // namespace
