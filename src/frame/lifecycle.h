// Ties libcurl's process-wide set-up and tear-down to the loading and
// unloading of the library, so no operation and no host ever initializes it.
#ifndef ZELTOURL_FRAME_LIFECYCLE_H
#define ZELTOURL_FRAME_LIFECYCLE_H

#include <cstdint>

namespace zeltourl {

// The reason codes of the module entry notification, as Windows numbers them.
enum ModuleReason : std::int32_t {
  kProcessDetach = 0,
  kProcessAttach = 1,
  kThreadAttach = 2,
  kThreadDetach = 3,
};

// libcurl's global calls, replaceable so tests can count and fail them.
struct GlobalCalls {
  int (*init)(long flags);
  void (*cleanup)();
};

extern const GlobalCalls kCurlGlobalCalls;

// Process attach notifications not yet matched by a detach. The loader
// delivers notifications one at a time, so it needs no lock.
struct Lifecycle {
  std::int32_t AttachCount = 0;
};

// Acts on one module notification: the first attach initializes libcurl,
// the detach that brings the count back to zero cleans it up, every other
// reason does nothing. Always reports success (1), even when libcurl's
// initialization fails: loading never fails on this library's account.
int ModuleNotify(Lifecycle& state, std::int32_t reason,
                 const GlobalCalls& calls = kCurlGlobalCalls);

}  // namespace zeltourl

#endif
