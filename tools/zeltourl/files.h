// The file helpers of the command line: paths, reading and copying, and
// moving a file into place with or without replacing what is there.
#ifndef ZELTOURL_TOOLS_FILES_H
#define ZELTOURL_TOOLS_FILES_H

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zeltourl_cli {

// The folder of an output file, where a download saves the server's file:
// the library's WorkingDir, everything up to and including the last "/",
// empty for a bare name.
std::string FolderOf(std::string_view path);

// What follows that folder.
std::string NameOf(std::string_view path);

// The path with its folder resolved to an absolute one; the name is kept.
std::string Absolute(const std::string& path);

// The folder for temporary files: $TMPDIR or /tmp, ending in '/'.
std::string TempRoot();

// A folder path as a WorkingDir: "" stays the current directory, anything
// else ends in '/'.
std::string AsFolder(const std::string& folder);

bool IsRegularFile(const std::string& path, off_t* size = nullptr);

// Something is at the path, a symbolic link there not followed.
bool Exists(const std::string& path);

// Something is at the path and it is not a regular file (a device, a FIFO,
// a socket), symbolic links followed.
bool IsSpecialFile(const std::string& path);

// Whether the output file can be written, or created where nothing is yet,
// asked without changing it: 0, or the errno that opening it gives. A FIFO
// with no reader is ENXIO at once.
int WriteProbe(const std::string& path);

// Both paths exist and name the same file, symbolic links followed.
bool SameFile(const std::string& a, const std::string& b);

// The first `limit` bytes of a file; empty when it is missing.
std::string ReadHead(const std::string& path, std::size_t limit);

// Copies a file from `offset` on into an open stream; errno tells a failure.
bool CopyInto(const std::string& path, long offset, std::FILE* to);

// Writes `text` as the whole of `path`, in place and through a symbolic
// link there, as the library writes its output file.
bool WriteWhole(const std::string& path, const std::string& text);

// Puts the bytes of `from`, from `offset` on, at `to`, the caller's own
// output file: renamed there when nothing is there yet, otherwise copied
// into it, so that a link, the permissions and hard links of an existing
// file stay as they were, as when the library writes it.
bool PlaceAt(const std::string& from, long offset, const std::string& to);

// Moves `from` to `to` unless something already exists at `to` (EEXIST).
bool MoveNoReplace(const std::string& from, const std::string& to);

// Moves `from` over `to`, replacing a file or a symbolic link there as the
// library replaces the file the server names.
bool MoveReplacing(const std::string& from, const std::string& to);

// The names in a folder; empty when it can't be read.
std::vector<std::string> NamesIn(const std::string& folder);

}  // namespace zeltourl_cli

#endif
