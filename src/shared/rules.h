// The rules that the library and the command line both follow, compiled
// into each of them, so that the tool reads what a call left behind by the
// library's own rules: plain functions of text, with no state, no platform
// and no libcurl.
#ifndef ZELTOURL_SHARED_RULES_H
#define ZELTOURL_SHARED_RULES_H

#include <optional>
#include <string>
#include <string_view>

namespace zeltourl {

// The line that names the file: the header name in any letter case, the
// rest exactly as written, the file name directly after it.
inline constexpr std::string_view kNamingPrefix = "Content-disposition: filename=";

// True when a line begins with the naming prefix.
bool IsNamingLine(std::string_view line);

// What follows the prefix on a naming line, without its line end.
std::string_view NamingValue(std::string_view line);

// The server's name cut to its last component: everything up to its last
// backslash or slash and a leading drive designator ("C:") are dropped.
std::string_view ServerFileName(std::string_view name);

// The proxy host as libcurl needs it: a bare IPv6 address (hex digits,
// colons and dots with two colons or more, and an optional %zone; no
// scheme, no brackets) is put in brackets, and nothing else is.
std::string ProxyHost(std::string_view host);

// The password written into a URL or proxy text, in every spelling libcurl
// accepts and some it refuses but still quotes: after the scheme and any
// number of slashes, from the colon that ends the user name to the last "@"
// of the whole text. A "/", "?", "#", ":" or "@" inside the password is
// covered, at the cost of masking the host and path too when the text has
// an "@" after them. A scheme that no operation can use may be a user name
// whose password begins with "/", so such a text is read from its start.
// None when the text has no such colon with an "@" after it.
std::optional<std::string_view> PasswordIn(std::string_view url);

}  // namespace zeltourl

#endif
