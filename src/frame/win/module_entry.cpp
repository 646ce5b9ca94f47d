// The module entry: the loader calls it one notification at a time, under
// its lock, for process and thread attach and detach.
#include <windows.h>

#include "frame/lifecycle.h"

namespace {

zeltourl::Lifecycle process_state;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID /*reserved*/) {
  return zeltourl::ModuleNotify(process_state, static_cast<std::int32_t>(reason));
}
