/*
 * Runs strings through zeltourl::SplitParameters and checks both the pairs handed to the callback
 * and what the call leaves in the buffer. SplitOf gives the splitter a writable copy and gathers
 * the two results, which a table of edge cases and a test of long names and values compare. The
 * last test calls the splitter from inside its own callback.
 */
#include "post/parameter_split.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Split {
  Pairs pairs;
  std::string buffer_after;  // the caller's buffer read as a C string
};

Split SplitOf(const std::string& parameters) {
  // The splitter writes into its argument, so it gets a terminated copy and the caller's string
  // stays whole.
  std::vector<char> buffer(parameters.begin(), parameters.end());
  buffer.push_back('\0');
  Split split;
  zeltourl::SplitParameters(buffer.data(), [&](const zeltourl::ParameterPair& pair) {
    split.pairs.emplace_back(std::string(pair.name), std::string(pair.value));
  });
  // Reading stops at the first NUL: "x=1&y=2" comes back as "x=1" because the '&' that ended the
  // first pair was overwritten.
  split.buffer_after = buffer.data();
  return split;
}

TEST(ParameterSplitTest, PairsAndTheBufferLeftBehind) {
  struct Case {
    std::string parameters;
    Pairs pairs;
    std::string buffer_after;
  };
  // Only the first '=' divides a pair, empty stretches between '&' give no pair, and a leading '&'
  // stays in the buffer.
  const std::vector<Case> cases = {
      {"a=1&&b=2", {{"a", "1"}, {"b", "2"}}, "a=1"},
      {"x=1&y=2", {{"x", "1"}, {"y", "2"}}, "x=1"},
      {"a=b=c", {{"a", "b=c"}}, "a=b=c"},
      {"=v", {{"", "v"}}, "=v"},
      {"a=", {{"a", ""}}, "a="},
      {"&a=1&", {{"a", "1"}}, "&a=1"},
      {"&&&", {}, "&&&"},
      {"", {}, ""},
      {"x", {{"x", ""}}, "x"},
      {"x&y=2&z", {{"x", ""}, {"y", "2"}, {"z", ""}}, "x"},
      {"=", {{"", ""}}, "="},
      {"a=%41+b&c=\"q\"\r\n\xc3\xa9", {{"a", "%41+b"}, {"c", "\"q\"\r\n\xc3\xa9"}}, "a=%41+b"},
  };
  for (const Case& c : cases) {
    const Split split = SplitOf(c.parameters);
    EXPECT_EQ(split.pairs, c.pairs) << c.parameters;
    EXPECT_EQ(split.buffer_after, c.buffer_after) << c.parameters;
  }
}

TEST(ParameterSplitTest, NamesAndValuesOfAnyLength) {
  const std::string name(3000, 'n');
  const std::string value(5000, 'v');
  const Split split = SplitOf(name + "=" + value + "&" + "b=" + value);
  EXPECT_EQ(split.pairs, (Pairs{{name, value}, {"b", value}}));
}

TEST(ParameterSplitTest, NestedSplitsKeepTheirOwnPlace) {
  // A splitter holding its position outside the call would lose it here.
  std::string outer = "a=1&b=2";
  std::string inner = "x=9&y=8";
  Pairs seen;
  zeltourl::SplitParameters(outer.data(), [&](const zeltourl::ParameterPair& pair) {
    seen.emplace_back(std::string(pair.name), std::string(pair.value));
    // A fresh copy each time, since a buffer already split would read as "x=9" alone on the second
    // pass.
    std::string copy = inner;
    zeltourl::SplitParameters(copy.data(), [&](const zeltourl::ParameterPair& in) {
      seen.emplace_back(std::string(in.name), std::string(in.value));
    });
  });
  EXPECT_EQ(seen, (Pairs{{"a", "1"}, {"x", "9"}, {"y", "8"}, {"b", "2"}, {"x", "9"}, {"y", "8"}}));
}

}  // namespace
