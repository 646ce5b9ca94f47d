// The library's rules that the command line must know to read what a call
// left behind, re-derived here because the tool sees the library only
// through its public header. Each states the rule of the library it
// mirrors; cli_rules_test holds every one against the library's own
// function, so that a change on one side fails a test instead of drifting.
#ifndef ZELTOURL_TOOLS_LIBRARY_RULES_H
#define ZELTOURL_TOOLS_LIBRARY_RULES_H

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace zeltourl_cli {

// The folder of an output file, where a download saves the server's file
// (the library's WorkingDirPosix): everything up to and including the last
// "/", empty for a bare name.
std::string FolderOf(std::string_view path);

// What follows that folder.
std::string NameOf(std::string_view path);

// The proxy text as the library hands it to libcurl (ProxyHost): a bare
// IPv6 literal, hex digits, colons and dots with two colons or more and an
// optional %zone, is put in brackets; nothing else is.
std::string BracketedProxy(std::string_view proxy);

// The naming line (IsNamingLine): "Content-disposition" in any letter case,
// then ": filename=" exactly, the name directly after it.
bool IsNamingLine(std::string_view line);

// The first naming line's value in the capture from `from` on, headers and
// then body, without its line end (FindNamingLine); "" when there is none.
std::string NamedIn(std::string_view capture, std::size_t from = 0);

// The server's name cut to its last component (ServerFileName): up to the
// last "\" or "/" and a leading drive such as "C:" are dropped.
std::string_view ServerFileName(std::string_view name);

// True for the name of the library's own file beside a destination
// (TempPathIn): ".zeltourl-" and eight hexadecimal digits. The library
// keeps one only when it holds the only complete copy of a body.
bool IsLibraryTempName(std::string_view name);

// The start of the tool's own folders' names; the library's prefix above
// is never one of them.
extern const char kFreshPrefix[];

// The final reply in a capture. Header blocks are told apart as libcurl
// tells them (ReplyRoute): after a 1xx block but 101, and after a proxy's
// answer to CONNECT, another block follows whatever its first line looks
// like; the body starts after the final block's empty line.
struct ReplyHead {
  int status = 0;  // 0: no status line could be read
  std::string reason;
  std::size_t body = 0;         // where the body starts
  std::size_t proxy_bytes = 0;  // the proxy's answers to CONNECT, first
  int connect_status = 0;       // the proxy's last answer to CONNECT; 0: none
  bool complete = false;        // the final block got its empty line
};
// `tunnel`: the request went through a proxy to an https:// URL, so the
// first blocks, up to one with a 2xx status, are the proxy's.
ReplyHead FinalReplyHead(std::string_view capture, bool tunnel);

// The text with the password written in it replaced by "***" (PasswordIn):
// after the scheme, if one the operations take, and any slashes, from the
// colon that ends the user name to the last "@" of the whole text.
std::string WithoutPassword(std::string_view url);

// A file that replaces another keeps its permission bits, without
// set-user-ID and set-group-ID, and its owner and group where the process
// may set them (CreateBeside); a new file keeps what the umask gave it.
// `replaced` is what lstat() said of the path it replaces; false when the
// permission bits could not be set.
bool TakeOverModeAndOwner(int fd, bool replaces_regular_file, const struct stat& replaced);

}  // namespace zeltourl_cli

#endif
