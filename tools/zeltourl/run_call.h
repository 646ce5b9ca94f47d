// One call of the library, run with its progress line and within the time
// limits that the tool keeps around it.
#ifndef ZELTOURL_TOOLS_RUN_CALL_H
#define ZELTOURL_TOOLS_RUN_CALL_H

#include <cstdint>
#include <functional>

#include "progress.h"
#include "tool.h"

namespace zeltourl_cli {

// Runs one call of the library with its progress line. With --max-time or
// --connect-timeout the call runs on a thread of its own, since the library
// sets no time limit: past one, the fresh folders are removed and the
// process exits with 28, as curl does, with the call still under way.
int32_t RunCall(const Options& options, ProgressSpec spec, const std::function<int32_t()>& call);

}  // namespace zeltourl_cli

#endif
