#include "library_rules.h"

#include <cctype>
#include <cstdlib>

#include "shared/rules.h"

namespace zeltourl_cli {
namespace {

// The status code and reason of a status line: the number after its first
// space, as libcurl reads "HTTP/1.1 200 OK" and "HTTP/2 200".
void ReadStatusLine(std::string_view line, ReplyHead& head) {
  head.status = 0;
  head.reason.clear();
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) {
    return;
  }
  const std::string_view code = line.substr(space + 1, 3);
  for (const char c : code) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return;
    }
  }
  head.status = std::atoi(std::string(code).c_str());
  if (line.size() > space + 5 && line[space + 4] == ' ') {
    head.reason = std::string(line.substr(space + 5));
  }
}

}  // namespace

std::string NamedIn(std::string_view capture, std::size_t from) {
  for (std::size_t at = from; at < capture.size();) {
    const std::size_t end = capture.find('\n', at);
    const std::string_view line =
        capture.substr(at, end == std::string_view::npos ? end : end - at + 1);
    if (zeltourl::IsNamingLine(line)) {
      return std::string(zeltourl::NamingValue(line));
    }
    at = end == std::string_view::npos ? capture.size() : end + 1;
  }
  return "";
}

ReplyHead FinalReplyHead(std::string_view capture, bool tunnel) {
  ReplyHead head;
  bool from_proxy = tunnel;
  bool another = true;  // a block is still to come
  std::size_t at = 0;
  while (another && at < capture.size()) {
    const std::size_t line_end = capture.find('\n', at);
    std::string_view line =
        capture.substr(at, line_end == std::string_view::npos ? line_end : line_end - at);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    ReadStatusLine(line, head);
    head.complete = false;
    // libcurl ends a block at a line that begins with CR or LF.
    std::size_t next = line_end == std::string_view::npos ? capture.size() : line_end + 1;
    while (next < capture.size() && capture[next] != '\r' && capture[next] != '\n') {
      const std::size_t end = capture.find('\n', next);
      next = end == std::string_view::npos ? capture.size() : end + 1;
    }
    const std::size_t empty_end = next < capture.size() ? capture.find('\n', next) : next;
    if (empty_end == std::string_view::npos || empty_end >= capture.size()) {
      return head;
    }
    at = empty_end + 1;
    head.body = at;
    head.complete = true;
    if (from_proxy) {
      head.connect_status = head.status;
      head.proxy_bytes = at;
      from_proxy = head.status / 100 != 2;
      another = true;
      // A refused CONNECT is the last block: libcurl drops the page after it.
      if (from_proxy && at == capture.size()) {
        return head;
      }
    } else {
      // libcurl sends a request again on the same connection after a 417
      // to its Expect: 100-continue, and the reply to that follows at once.
      another = (head.status / 100 == 1 && head.status != 101) ||
                (head.status == 417 && capture.compare(at, 5, "HTTP/") == 0);
    }
  }
  // A block that was to follow never came.
  head.complete = head.complete && !another;
  return head;
}

}  // namespace zeltourl_cli
