// The few things that differ between operating systems. Each platform has
// one implementation of this header; nothing outside it tests the platform.
#ifndef ZELTOURL_FRAME_PLATFORM_H
#define ZELTOURL_FRAME_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace zeltourl::platform {

// Streams

enum class StreamMode {
  kBinary,  // every byte stored as written
  kText,    // each LF stored as CR LF, as the Windows runtime's text mode does
};

// Owns an open stream and closes it; a close that must be checked is done
// by hand, with release().
struct StreamCloser {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using StreamOwner = std::unique_ptr<std::FILE, StreamCloser>;

// Creates or truncates the file at path for writing; null when it can't.
// A symbolic link at path is followed, and an existing file is written in
// place: its other links, owner, group and mode stay.
std::FILE* OpenWriteStream(const char* path, StreamMode mode);

// Writes size bytes to a stream from OpenWriteStream. Returns how many of
// the caller's bytes were stored; fewer than size means the write failed.
std::size_t WriteStream(std::FILE* stream, StreamMode mode, const char* data, std::size_t size);

// Writes size bytes straight to the file open as stream, past its buffer,
// which must hold nothing. Returns how many reached the file.
std::size_t WriteAll(std::FILE* stream, const char* data, std::size_t size);

// The mode in which a path is written into a file as text: the bytes as
// they are on POSIX, where a folder name may hold an LF; the runtime's text
// mode on Windows.
extern const StreamMode kPathTextMode;

// Opens an existing file for reading, binary.
std::FILE* OpenReadStream(const char* path);

// Opens an existing file for writing at its end, binary. Unlike a stream
// opened in append mode, its descriptor can be the target of a copy made
// in the kernel.
std::FILE* OpenAppendStream(const char* path);

// Sets a read stream's position to offset bytes from the file's start.
bool Seek(std::FILE* stream, std::uint64_t offset);

// Copies everything of `from` after its first `offset` bytes to the end of
// `to`. False when a read or a write fails.
bool CopyTail(std::FILE* from, std::uint64_t offset, std::FILE* to);

// Moves the whole file at from to the end of to, a piece at a time: where
// both are on one disk and its file system allows it, a disk that fills is
// given back the room of each block that is in `to`, a hole punched, so
// that the disk needs no room for a second copy. moved is set to how many
// of from's bytes, from its start, are now in to. True when that is all of
// them; false leaves every byte that is not in to in from, after a start
// that may have been given back.
bool MoveTail(const std::string& from, std::FILE* to, std::uint64_t& moved);

// True when the stream is open on a regular file, not a device or a FIFO.
bool IsRegularFile(std::FILE* stream);

// TLS

// Whether the system's CA store is read through libcurl's hashed folder
// rather than its bundle file: on POSIX, where both hold the one store that
// update-ca-certificates keeps. Windows uses Schannel's system store.
extern const bool kCaFolderForBundle;

// True when folder is a directory and bundle a regular file (links
// followed) that has not changed since the folder last did.
// update-ca-certificates renames the bundle it writes into the folder, so a
// store it made passes; a bundle edited by hand afterwards does not.
bool FolderHoldsBundle(const char* folder, const char* bundle);

// Trace output

// Hands one finished trace message to the platform's debug output channel.
void DebugOutput(const char* message);

// Whether anything may take DebugOutput's messages now, found out with one
// system call at most: on POSIX, whether syslog's socket (/dev/log) exists,
// without which syslog() only fails to connect, again for each message.
bool DebugOutputTaken();

// "à" in the code page of the platform's trace and argument strings.
extern const char kAGrave[];

// Paths

// The folder part of a path, ending with the separator; empty for a bare
// file name.
std::string WorkingDir(const char* path);

// Files written beside their final name

// Creates a new file with a name of its own beside final_path, for writing
// in binary; its path goes to temp_path. When final_path is an existing
// regular file, the new one gets its permission bits, and its owner and
// group where the process may set them. Null when it can't.
std::FILE* CreateBeside(const std::string& final_path, std::string& temp_path);

// Asks the file system to set aside room for the length bytes from offset
// of the file open as stream, without changing its size, so that a long
// write in order finds its blocks ready. Nothing happens where that is not
// supported, and a refusal (no room) is not an error: the writes then fail
// by themselves.
void ReserveRoom(std::FILE* stream, std::uint64_t offset, std::uint64_t length);

// Gives back the room set aside past the end of the file open as stream,
// whose contents are all written; from is its size.
void ReleaseRoom(std::FILE* stream, std::uint64_t from, std::uint64_t length);

// Puts the file at temp_path in place of final_path, replacing what is
// there (a symbolic link itself, not its target), in one step.
bool MoveIntoPlace(const std::string& temp_path, const std::string& final_path);

// File identity

// True when both paths exist and name the same file, symbolic links
// followed.
bool SameFileFollowingLinks(const char* a, const char* b);

// True when both paths name the same file without following a symbolic link
// at either: the same file, or the same symbolic link itself.
bool SameFileNotFollowingLinks(const char* a, const char* b);

// True when path, a symbolic link there not followed, names the very file
// that is open as `stream`.
bool StreamIsAt(std::FILE* stream, const std::string& path);

// Attachments

// Opens the file at path for reading, binary, when it is a regular file, and
// puts into size the size the open stream has. Null when it can't be opened
// or is anything else (a directory, a device, a FIFO); a FIFO without a
// writer does not hold the call.
std::FILE* OpenAttachment(const char* path, std::uint64_t& size);

// The name libcurl gives the file part of the regular file at path: its
// base name as the platform's basename() forms it.
std::string AttachmentName(const char* path);

}  // namespace zeltourl::platform

#endif
