// Unpacks a captured download: the server names the file in a header line,
// the body after the headers goes into that file beside the capture, and the
// capture is replaced by the new file's path.
#ifndef ZELTOURL_DOWNLOAD_UNPACK_H
#define ZELTOURL_DOWNLOAD_UNPACK_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "download/file_beside.h"
#include "shared/rules.h"

namespace zeltourl {

// A naming line longer than this is refused rather than held in memory;
// no file system takes a name of that length anyway.
inline constexpr std::size_t kMaxNamingLine = std::size_t{4} << 20;

enum class NamingSearch { kFound, kNone, kFailed };

// Reads the capture from its start for the first line that begins with the
// naming prefix, headers and then body, and gives what follows the prefix,
// without the line end (LF or CR LF). Other lines are skipped unread into
// memory; kFailed when the capture can't be read or the line is too long.
NamingSearch FindNamingLine(std::FILE* capture, std::string& value);

// False for a cut name that names no file of its own: empty, ".", "..", or
// holding a NUL, where the file would be created under the name cut at it
// and the capture rewritten with the whole one.
bool UsableName(std::string_view name);

// True when the server's destination may be written: it is neither
// sFileOut's own directory entry (the same text, another path to it, a
// symbolic link at sFileOut) nor the file the capture is open on. The body
// would otherwise replace the capture and then be lost to the path written
// over it.
bool DestinationAllowed(const char* sFileOut, std::FILE* capture, const std::string& destination);

// Traces the name as the server gave it and where it is saved.
void TraceDestination(const std::string& found, const std::string& destination,
                      const char* sFileOut);

// Unpacks the capture at sFileOut, whose first header_size bytes are the
// response headers, into WorkingDir: for a reply whose naming line is only
// in its body, or whose body could not be written apart. The search for the
// naming line starts after the first search_from bytes, a proxy's answers to
// CONNECT. An sFileOut that is not a regular file is not searched. True on
// success, when sFileOut holds the downloaded file's path. On any failure
// sFileOut still holds the capture and no half-written file stands under a
// final name; only a failed rewrite of sFileOut leaves the downloaded file
// complete in place.
bool UnpackResponse(const char* sFileOut, const std::string& WorkingDir, std::uint64_t header_size,
                    std::uint64_t search_from = 0);

}  // namespace zeltourl

#endif
