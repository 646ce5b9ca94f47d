// Unpacks a captured download: the server names the file in a header line,
// the body after the headers goes into that file beside the capture, and the
// capture is replaced by the new file's path.
#ifndef ZELTOURL_DOWNLOAD_UNPACK_H
#define ZELTOURL_DOWNLOAD_UNPACK_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace zeltourl {

// The line that names the file: the header name in any letter case, the
// rest exactly as written, the file name directly after it.
inline constexpr std::string_view kNamingPrefix = "Content-disposition: filename=";

// A naming line longer than this is refused rather than held in memory;
// no file system takes a name of that length anyway.
inline constexpr std::size_t kMaxNamingLine = std::size_t{4} << 20;

enum class NamingSearch { kFound, kNone, kFailed };

// Reads the capture from its start for the first line that begins with the
// naming prefix, headers and then body, and gives what follows the prefix,
// without the line end (LF or CR LF). Other lines are skipped unread into
// memory; kFailed when the capture can't be read or the line is too long.
NamingSearch FindNamingLine(std::FILE* capture, std::string& value);

// The server's name cut to its last component: everything up to its last
// backslash or slash and a leading drive designator ("C:") are dropped.
std::string_view ServerFileName(std::string_view name);

// Unpacks the capture at sFileOut, whose first header_size bytes are the
// response headers, into WorkingDir. A name that is empty, ".", ".." or
// holds a NUL after cutting is refused. True on success, when sFileOut holds
// the downloaded file's path. On any failure sFileOut still holds the
// capture and no half-written file stands under a final name; only a failed
// rewrite of sFileOut leaves the downloaded file complete in place.
bool UnpackResponse(const char* sFileOut, const std::string& WorkingDir, std::uint64_t header_size);

}  // namespace zeltourl

#endif
