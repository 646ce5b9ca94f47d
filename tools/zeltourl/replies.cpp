#include "replies.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "files.h"

namespace zeltourl_cli {

bool Tunnels(const Options& options) {
  const std::string& url = options.url;
  return !options.proxy.empty() && strncasecmp(url.c_str(), "https://", 8) == 0;
}

Fetched Examine(const Options& options, const std::string& out) {
  Fetched fetched;
  off_t size = 0;
  if (!IsRegularFile(out, &size) || size == 0) {
    return fetched;
  }
  fetched.head = ReadHead(out, kHeadLimit);
  // A path is the file's whole text: the folder of the output file, always
  // the tool's own, and a name of an existing file. A capture starts with a
  // status line, never with that folder.
  const std::string folder = FolderOf(out);
  const std::string& text = fetched.head;
  if (static_cast<off_t>(text.size()) == size && !folder.empty() &&
      text.compare(0, folder.size(), folder) == 0 && text.size() > folder.size() &&
      text.find('/', folder.size()) == std::string::npos && IsRegularFile(text)) {
    fetched.saved = text;
    fetched.head.clear();
  } else {
    fetched.arrived = true;
    fetched.reply = FinalReplyHead(fetched.head, Tunnels(options));
  }
  return fetched;
}

long long AnnouncedLength(const std::string& capture, bool tunnel) {
  const std::string head = ReadHead(capture, 1 << 16);
  const ReplyHead reply = FinalReplyHead(head, tunnel);
  if (!reply.complete) {
    return -1;
  }
  // The last one before the body is the final block's: a 1xx block has none.
  static const char kName[] = "content-length:";
  long long length = -1;
  std::size_t at = reply.proxy_bytes;
  while (at < reply.body) {
    const std::size_t end = head.find('\n', at);
    if (strncasecmp(head.c_str() + at, kName, sizeof kName - 1) == 0) {
      length = std::strtoll(head.c_str() + at + sizeof kName - 1, nullptr, 10);
    }
    at = end == std::string::npos ? reply.body : end + 1;
  }
  return length;
}

}  // namespace zeltourl_cli
