// The tests' entry: libcurl set up once, as the library's module entry would,
// no proxy taken from the environment of whoever runs the tests, and every
// trace message recorded and checked for the proxy passwords at the end.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/trace_capture.h"

namespace {

class NoSecretInTheTrace : public testing::Environment {
 public:
  void TearDown() override {
    for (const std::string& message : testing_support::MessagesWithSecrets()) {
      ADD_FAILURE() << "a proxy password reached the trace: " << message;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
  curl_global_init(CURL_GLOBAL_ALL);
  testing_support::InstallTraceRecorder();
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new NoSecretInTheTrace);
  const int status = RUN_ALL_TESTS();
  curl_global_cleanup();
  return status;
}
