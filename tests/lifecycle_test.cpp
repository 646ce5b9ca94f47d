/*
 * Feeds sequences of attach and detach notifications to ModuleNotify and checks which libcurl
 * global calls come out and what AttachCount ends at. The calls go through a table of function
 * pointers, filled here with fakes that append to one shared log. The log and the result Init
 * returns are static and outlive a test, so SetUp resets both before each one.
 */
#include "frame/lifecycle.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zeltourl::Lifecycle;
using zeltourl::ModuleNotify;

// Records libcurl's global calls instead of making them.
struct GlobalLog {
  // Function-local, so the log is built on first use and does not depend on the order of static
  // initialisation.
  static std::vector<std::string>& calls() {
    static std::vector<std::string> log;
    return log;
  }
  static int init_result;
  static int Init(long flags) {
    // The flags are part of the entry, so comparing logs also checks what was passed.
    calls().push_back("init " + std::to_string(flags));
    return init_result;
  }
  static void Cleanup() { calls().push_back("cleanup"); }
};
int GlobalLog::init_result = CURLE_OK;

const zeltourl::GlobalCalls kLogged = {GlobalLog::Init, GlobalLog::Cleanup};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalLog::calls().clear();
    GlobalLog::init_result = CURLE_OK;
  }
  // Delivers the notifications in order; every one must report success.
  void Deliver(const std::vector<int32_t>& reasons) {
    for (const int32_t reason : reasons) {
      EXPECT_EQ(ModuleNotify(state, reason, kLogged), 1) << "reason " << reason;
    }
  }
  Lifecycle state;
};

TEST_F(LifecycleTest, SequencesOfNotifications) {
  using zeltourl::kProcessAttach;
  using zeltourl::kProcessDetach;
  using zeltourl::kThreadAttach;
  using zeltourl::kThreadDetach;
  const std::string init = "init " + std::to_string(CURL_GLOBAL_ALL);
  struct Case {
    const char* what;
    std::vector<int32_t> reasons;
    std::vector<std::string> calls;
    int32_t count;
  };
  // An attach initialises only when the count leaves 0, and a detach cleans up only when it
  // returns there: two attaches and one detach log a single init and leave 1.
  const std::vector<Case> cases = {
      {"load", {kProcessAttach}, {init}, 1},
      {"load then unload", {kProcessAttach, kProcessDetach}, {init, "cleanup"}, 0},
      {"threads come and go",
       {kProcessAttach, kThreadAttach, kThreadAttach, kThreadDetach, kThreadDetach},
       {init},
       1},
      {"unknown reasons", {kProcessAttach, 4, -1, 99}, {init}, 1},
      {"nested loads", {kProcessAttach, kProcessAttach, kProcessDetach}, {init}, 1},
      {"nested loads all released",
       {kProcessAttach, kProcessAttach, kProcessDetach, kProcessDetach},
       {init, "cleanup"},
       0},
      {"loaded again after unload",
       {kProcessAttach, kProcessDetach, kProcessAttach, kProcessDetach},
       {init, "cleanup", init, "cleanup"},
       0},
      {"only thread notifications", {kThreadAttach, kThreadDetach}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one fixture, so log and state are reset by hand; otherwise an earlier row's
    // calls and count would carry over.
    SetUp();
    state = Lifecycle{};
    Deliver(c.reasons);
    EXPECT_EQ(GlobalLog::calls(), c.calls);
    EXPECT_EQ(state.AttachCount, c.count);
  }
}

TEST_F(LifecycleTest, AFailedGlobalInitializationStillLoads) {
  GlobalLog::init_result = CURLE_FAILED_INIT;
  Deliver({zeltourl::kProcessAttach});
  EXPECT_EQ(state.AttachCount, 1);
  // Not remembered: the next load after an unload tries again.
  Deliver({zeltourl::kProcessDetach, zeltourl::kProcessAttach});
  // The failed init, the cleanup and a second init make three.
  EXPECT_EQ(GlobalLog::calls().size(), 3U);
  EXPECT_EQ(state.AttachCount, 1);
}

}  // namespace
