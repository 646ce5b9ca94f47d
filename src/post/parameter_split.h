// Splits a parameter string of name=value pairs joined by "&", in place.
#ifndef ZELTOURL_POST_PARAMETER_SPLIT_H
#define ZELTOURL_POST_PARAMETER_SPLIT_H

#include <cstddef>
#include <string_view>

namespace zeltourl {

// One pair as it stands in the string. The name ends at the first "=", the
// value is the rest (further "=" included); a pair without "=" is all name.
struct ParameterPair {
  std::string_view name;
  std::string_view value;
};

// Calls on_pair(ParameterPair) for each pair, in order. A run of "&" is one
// separator and "&" at either end yields nothing. Like strtok, it writes a
// NUL over the first "&" after each pair, so afterwards the buffer reads, as
// a C string, up to the end of its first pair. Re-entrant: the position is
// kept in this call alone.
template <class OnPair>
void SplitParameters(char* parameters, OnPair on_pair) {
  char* at = parameters;
  while (true) {
    while (*at == '&') {
      ++at;
    }
    if (*at == '\0') {
      return;
    }
    char* const start = at;
    while (*at != '\0' && *at != '&') {
      ++at;
    }
    const std::string_view pair(start, static_cast<std::size_t>(at - start));
    if (*at == '&') {
      *at++ = '\0';
    }
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
      on_pair(ParameterPair{pair, {}});
    } else {
      on_pair(ParameterPair{pair.substr(0, equals), pair.substr(equals + 1)});
    }
  }
}

}  // namespace zeltourl

#endif
