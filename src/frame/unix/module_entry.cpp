// POSIX has no module entry notification; a constructor and a destructor of
// the shared library stand in for process attach and process detach.
#include "frame/lifecycle.h"
#include "frame/trace.h"

namespace {

zeltourl::Lifecycle process_state;

__attribute__((constructor)) void OnLoad() {
  // A host may connect to syslog and then lose sight of its socket (a
  // chroot): what the library sees as it loads counts too.
  zeltourl::TraceFindChannel();
  zeltourl::ModuleNotify(process_state, zeltourl::kProcessAttach);
}

__attribute__((destructor)) void OnUnload() {
  zeltourl::ModuleNotify(process_state, zeltourl::kProcessDetach);
}

}  // namespace
