// The path rules of each platform, as plain functions so that every rule
// can be tested on any machine. The platform layer picks its own.
#ifndef ZELTOURL_FRAME_PATH_RULES_H
#define ZELTOURL_FRAME_PATH_RULES_H

#include <string>
#include <string_view>

namespace zeltourl {

// The folder of a path, ending with its separator: everything up to and
// including the last "/". Empty when there is none.
std::string WorkingDirPosix(std::string_view path);

// The same with "\" as the only separator; a drive-relative path such as
// C:out.txt gives its drive, C:.
std::string WorkingDirWindows(std::string_view path);

// A fresh, hidden, random name in folder (a WorkingDir) for a file written
// there before it is renamed into place.
std::string TempPathIn(const std::string& folder);

// True for a name that TempPathIn gives: ".zeltourl-" and eight lowercase
// hexadecimal digits.
bool IsTempName(std::string_view name);

}  // namespace zeltourl

#endif
