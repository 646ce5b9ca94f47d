#include "library_rules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace zeltourl_cli {
namespace {

constexpr std::string_view kNamingPrefix = "Content-disposition: filename=";
constexpr std::size_t kHeaderNameLength = kNamingPrefix.find(':');
constexpr std::string_view kLibraryTempPrefix = ".zeltourl-";

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) {
      return false;
    }
  }
  return true;
}

// The characters libcurl takes for a scheme's, and the schemes that the
// library reads a password after.
bool IsSchemeCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool UsableScheme(std::string_view scheme) {
  for (std::string_view known :
       {"http", "https", "socks", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (EqualNoCase(known, scheme)) {
      return true;
    }
  }
  return false;
}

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

const char kFreshPrefix[] = ".zeltourl.";

std::string FolderOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string NameOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string BracketedProxy(std::string_view proxy) {
  const std::string_view address = proxy.substr(0, proxy.find('%'));
  const std::string_view zone = proxy.substr(address.size());
  std::size_t colons = 0;
  for (const char c : address) {
    if (!IsHex(c) && c != ':' && c != '.') {
      return std::string(proxy);
    }
    colons += c == ':';
  }
  // A zone names an interface: "%eth0", or percent-encoded as "%25eth0".
  for (const char c : zone.substr(zone.empty() ? 0 : 1)) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '.' && c != '_' &&
        c != '~') {
      return std::string(proxy);
    }
  }
  if (colons < 2 || zone.size() == 1) {
    return std::string(proxy);
  }
  return "[" + std::string(proxy) + "]";
}

bool IsNamingLine(std::string_view line) {
  return line.size() >= kNamingPrefix.size() &&
         EqualNoCase(line.substr(0, kHeaderNameLength),
                     kNamingPrefix.substr(0, kHeaderNameLength)) &&
         line.substr(kHeaderNameLength, kNamingPrefix.size() - kHeaderNameLength) ==
             kNamingPrefix.substr(kHeaderNameLength);
}

std::string NamedIn(std::string_view capture, std::size_t from) {
  for (std::size_t at = from; at < capture.size();) {
    const std::size_t end = capture.find('\n', at);
    std::string_view line = capture.substr(at, end == std::string_view::npos ? end : end - at);
    if (IsNamingLine(line)) {
      if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
      return std::string(line.substr(kNamingPrefix.size()));
    }
    at = end == std::string_view::npos ? capture.size() : end + 1;
  }
  return "";
}

std::string_view ServerFileName(std::string_view name) {
  const std::size_t separator = name.find_last_of("\\/");
  if (separator != std::string_view::npos) {
    name.remove_prefix(separator + 1);
  }
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    name.remove_prefix(2);
  }
  return name;
}

bool IsLibraryTempName(std::string_view name) {
  if (name.size() != kLibraryTempPrefix.size() + 8 ||
      name.substr(0, kLibraryTempPrefix.size()) != kLibraryTempPrefix) {
    return false;
  }
  for (const char c : name.substr(kLibraryTempPrefix.size())) {
    if (!IsHex(c) || std::isupper(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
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
      another = head.status / 100 == 1 && head.status != 101;
    }
  }
  // A block that was to follow never came.
  head.complete = head.complete && !another;
  return head;
}

std::string WithoutPassword(std::string_view url) {
  std::size_t start = 0;
  std::size_t scheme = 0;
  while (scheme < url.size() && IsSchemeCharacter(url[scheme])) {
    ++scheme;
  }
  // libcurl takes a scheme only when a "/" follows its colon.
  if (scheme > 0 && url.substr(scheme, 2) == ":/" && UsableScheme(url.substr(0, scheme))) {
    start = scheme + 1;
  }
  while (start < url.size() && url[start] == '/') {
    ++start;
  }
  const std::size_t colon = url.find_first_of(":/?#", start);
  if (colon == std::string_view::npos || url[colon] != ':') {
    return std::string(url);
  }
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < colon) {
    return std::string(url);
  }
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

bool TakeOverModeAndOwner(int fd, bool replaces_regular_file, const struct stat& replaced) {
  if (!replaces_regular_file) {
    return true;
  }
  // Refused unless the process may; the file is then the process's.
  (void)!fchown(fd, replaced.st_uid, replaced.st_gid);
  return fchmod(fd, replaced.st_mode & 0777) == 0;
}

}  // namespace zeltourl_cli
