// The rules of the library that the command line still re-derives, because
// their library side is written into the transfer (ReplyRoute, and the
// capture read from a stream by FindNamingLine) rather than as plain
// functions; cli_rules_test holds each against the library's own. Every
// other rule the tool needs is the library's own source (src/shared/,
// src/frame/path_rules, src/frame/unix/file_mode.h), compiled into the tool.
#ifndef ZELTOURL_TOOLS_LIBRARY_RULES_H
#define ZELTOURL_TOOLS_LIBRARY_RULES_H

#include <cstddef>
#include <string>
#include <string_view>

namespace zeltourl_cli {

// The first naming line's value in the capture from `from` on, headers and
// then body, without its line end, by the shared rule of the naming line
// (FindNamingLine's); "" when there is none.
std::string NamedIn(std::string_view capture, std::size_t from = 0);

// The final reply in a capture. Header blocks are told apart as libcurl
// tells them (ReplyRoute): after a 1xx block but 101, and after a proxy's
// answer to CONNECT, another block follows whatever its first line looks
// like, and after a 417 one that starts at once with a status line (the
// reply to the request libcurl sent again); the body starts after the
// final block's empty line.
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

}  // namespace zeltourl_cli

#endif
