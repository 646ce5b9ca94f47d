// Feeds the parameter splitter arbitrary strings and checks that the pairs
// it yields are the input's "&"-separated pairs, name up to the first "=",
// and that the buffer is left as strtok leaves it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "post/parameter_split.h"

namespace {

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "split fuzzer: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  input = input.substr(0, input.find('\0'));

  std::vector<std::string> tokens;
  std::size_t first_end = std::string::npos;
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t end = std::min(input.find('&', at), input.size());
    if (end > at) {
      tokens.push_back(input.substr(at, end - at));
      if (first_end == std::string::npos) first_end = end;
    }
    at = end + 1;
  }

  std::vector<char> buffer(input.begin(), input.end());
  buffer.push_back('\0');
  std::size_t index = 0;
  zeltourl::SplitParameters(buffer.data(), [&](const zeltourl::ParameterPair& pair) {
    Require(index < tokens.size(), "no more pairs than the input has");
    const std::string& token = tokens[index++];
    const std::size_t equals = token.find('=');
    if (equals == std::string::npos) {
      Require(pair.name == token && pair.value.empty(), "a pair without = is all name");
    } else {
      Require(pair.name == token.substr(0, equals), "the name ends at the first =");
      Require(pair.value == token.substr(equals + 1), "the value is the rest");
    }
  });
  Require(index == tokens.size(), "every pair");
  const std::string after(buffer.data());
  Require(after == input.substr(0, first_end), "the buffer reads up to its first pair");
  return 0;
}
