#include "frame/lifecycle.h"

#include <curl/curl.h>

namespace zeltourl {
namespace {

int CurlInit(long flags) { return static_cast<int>(curl_global_init(flags)); }
void CurlCleanup() { curl_global_cleanup(); }

}  // namespace

const GlobalCalls kCurlGlobalCalls = {CurlInit, CurlCleanup};

int ModuleNotify(Lifecycle& state, std::int32_t reason, const GlobalCalls& calls) {
  switch (reason) {
    case kProcessAttach:
      if (state.AttachCount == 0) {
        // A failed initialization is not remembered: the operations then
        // pass on whatever libcurl returns.
        (void)calls.init(CURL_GLOBAL_ALL);
      }
      ++state.AttachCount;
      break;
    case kProcessDetach:
      if (--state.AttachCount == 0) {
        calls.cleanup();
      }
      break;
    default:
      break;
  }
  return 1;
}

}  // namespace zeltourl
