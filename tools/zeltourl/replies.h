// What a call left in its output file: for the download, the path of the
// file it saved or the captured reply, headers first.
#ifndef ZELTOURL_TOOLS_REPLIES_H
#define ZELTOURL_TOOLS_REPLIES_H

#include <string>

#include "library_rules.h"
#include "tool.h"

namespace zeltourl_cli {

// Bytes read from the start of a capture to find its header blocks.
constexpr std::size_t kHeadLimit = 1 << 20;

// The request went to an https:// URL through a proxy, which then answered
// CONNECT first.
bool Tunnels(const Options& options);

struct Fetched {
  std::string saved;     // the path of the file the download saved, or ""
  std::string head;      // the beginning of the capture
  bool arrived = false;  // the output file holds a capture, however short
  ReplyHead reply;       // the capture's final reply
};

// Reads the output file of a download (or of a post sent as one) after the
// call.
Fetched Examine(const Options& options, const std::string& out);

// The body's length that the capture's final header block announces, once
// that block is complete; -1 when it gives none.
long long AnnouncedLength(const std::string& capture, bool tunnel);

}  // namespace zeltourl_cli

#endif
