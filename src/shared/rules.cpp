#include "shared/rules.h"

#include <cctype>

#include "frame/ascii.h"

namespace zeltourl {
namespace {

// "Content-disposition", the part of the prefix matched in any letter case.
constexpr std::size_t kHeaderNameLength = kNamingPrefix.find(':');

// The characters libcurl takes for a scheme's.
bool IsSchemeCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// The schemes of a URL or a proxy that libcurl goes on with here.
bool UsableScheme(std::string_view scheme) {
  for (std::string_view known :
       {"http", "https", "socks", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (EqualInAnyCase(known, scheme)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Header names are case-insensitive, and proxies and HTTP/2 rewrite their
// case; the parameter part stays exact.
bool IsNamingLine(std::string_view line) {
  if (line.size() < kNamingPrefix.size()) {
    return false;
  }
  if (!EqualInAnyCase(line.substr(0, kHeaderNameLength),
                      kNamingPrefix.substr(0, kHeaderNameLength))) {
    return false;
  }
  return line.substr(kHeaderNameLength, kNamingPrefix.size() - kHeaderNameLength) ==
         kNamingPrefix.substr(kHeaderNameLength);
}

std::string_view NamingValue(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
  }
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return line.substr(kNamingPrefix.size());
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

std::string ProxyHost(std::string_view host) {
  // libcurl reads "user:password@host:port", "host:port" and a scheme as
  // they are; only an address made of nothing but hex digits, colons and
  // dots with at least two colons is an IPv6 literal it needs in brackets.
  const std::string_view address = host.substr(0, host.find('%'));
  const std::string_view zone = host.substr(address.size());
  std::size_t colons = 0;
  for (const char c : address) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') {
      return std::string(host);
    }
    colons += c == ':';
  }
  // A zone names an interface: "%eth0", or percent-encoded as "%25eth0".
  for (const char c : zone.substr(zone.empty() ? 0 : 1)) {
    const bool name_character = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                                (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
    if (!name_character) {
      return std::string(host);
    }
  }
  if (colons < 2 || zone.size() == 1) {
    return std::string(host);
  }
  return "[" + std::string(host) + "]";
}

std::optional<std::string_view> PasswordIn(std::string_view url) {
  // libcurl takes a scheme only when a "/" follows its colon; without one
  // the text is a host, perhaps after a user name and password.
  std::size_t start = 0;
  std::size_t scheme = 0;
  while (scheme < url.size() && IsSchemeCharacter(url[scheme])) {
    ++scheme;
  }
  if (scheme > 0 && url.substr(scheme, 2) == ":/" && UsableScheme(url.substr(0, scheme))) {
    start = scheme + 1;
  }
  while (start < url.size() && url[start] == '/') {
    ++start;
  }
  // The user name ends at the first colon; a "/", "?" or "#" before it
  // ends the host, and the colon is then in the path.
  const std::size_t colon = url.find_first_of(":/?#", start);
  if (colon == std::string_view::npos || url[colon] != ':') {
    return std::nullopt;
  }
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < colon) {
    return std::nullopt;
  }
  return url.substr(colon + 1, at - colon - 1);
}

}  // namespace zeltourl
