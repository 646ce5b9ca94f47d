// Letter case as HTTP and libcurl compare it: ASCII letters only, whatever
// the host's locale says.
#ifndef ZELTOURL_FRAME_ASCII_H
#define ZELTOURL_FRAME_ASCII_H

#include <string_view>

namespace zeltourl {

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool EqualInAnyCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace zeltourl

#endif
