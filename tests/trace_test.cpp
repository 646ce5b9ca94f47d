#include "frame/trace.h"

#include <gtest/gtest.h>

#include <string>

#include "support/trace_capture.h"

namespace {

#if ZELTOURL_TRACE

TEST(TraceTest, PassesTheFormattedMessageUnchanged) {
  testing_support::TraceCapture trace;
  const std::string long_text(20000, 'v');
  zeltourl::TraceReport("QelUrlDownloadKT: URL :: %s\n", "http://h/p");
  zeltourl::TraceReport("QelUrlPostDataAndFile: sUrl: %s", "no line end");
  zeltourl::TraceReport("QelUrlDownloadKT: tempo totale: %0.3fs\n", 1.23456);
  zeltourl::TraceReport("QelUrlDownloadKT: Parameters :: %s\n", long_text.c_str());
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

#else

TEST(TraceTest, ABuildWithoutTraceWritesNothing) {
  testing_support::TraceCapture trace;
  zeltourl::TraceReport("QelUrlDownloadKT: URL :: %s\n", "http://h/p");
  EXPECT_TRUE(trace.messages().empty());
}

#endif

}  // namespace
