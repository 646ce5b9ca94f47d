// Running the library's operations: each call with its progress line and
// within the time limits, and the commands that store a reply.
#ifndef ZELTOURL_TOOLS_OPERATE_H
#define ZELTOURL_TOOLS_OPERATE_H

#include <cstdint>
#include <string>

#include "fresh_folders.h"
#include "tool.h"

namespace zeltourl_cli {

// The download operation into `out`, its progress read from the capture.
int32_t CallDownload(const Options& options, const std::string& out);

// A library file that a call kept in `fresh` because it holds what of a
// body could not be moved back into the capture, moved out into `folder` (a WorkingDir) so that
// it outlives the fresh folder; "" when there is none. The fresh folder is
// kept instead when the move fails.
// The library keeps such a body only when the call's result is -1: a file
// of that pattern after any other result, or the file the download saved
// (`saved`), is the server's own name, never taken for one.
std::string RescueKeptBody(FreshFolder& fresh, const std::string& folder, int32_t result,
                           const std::string& saved);

int RunPost(const Options& options);
int RunUpload(const Options& options);
int RunSend(const Options& options);
int RunDownload(const Options& options);

}  // namespace zeltourl_cli

#endif
