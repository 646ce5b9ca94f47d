// POSIX has no module entry notification; a constructor and a destructor of
// the shared library stand in for process attach and process detach.
#include "frame/lifecycle.h"

namespace {

zeltourl::Lifecycle process_state;

__attribute__((constructor)) void OnLoad() {
  zeltourl::ModuleNotify(process_state, zeltourl::kProcessAttach);
}

__attribute__((destructor)) void OnUnload() {
  zeltourl::ModuleNotify(process_state, zeltourl::kProcessDetach);
}

}  // namespace
