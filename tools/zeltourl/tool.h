// What every part of the command line shares: a command, its options, and
// one invocation of it as the command line gave it.
#ifndef ZELTOURL_TOOLS_TOOL_H
#define ZELTOURL_TOOLS_TOOL_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zeltourl_cli {

constexpr int kUsageError = 2;
constexpr int kReadError = 26;    // a file named on the command line could not be read, as curl
constexpr int kNotOk = 22;        // the server's status is a failure, as curl --fail
constexpr int kNotReplaced = 23;  // the file could not be put in place, as curl's write error
constexpr int kOutOfMemory = 27;  // an allocation failed, as curl's
constexpr int kTimedOut = 28;     // a time limit passed, as curl's

struct OptionSpec {
  const char* name;        // without the leading "--"
  char short_name;         // 0 when it has none
  const char* value_name;  // null for a flag, which takes no value
  const char* help;
  bool required;
};

struct Invocation;

struct Command {
  const char* name;
  const char* summary;
  std::vector<OptionSpec> options;  // its own; the common and proxy options come on top
  int (*run)(const Invocation& invocation);
  const char* notes;  // a paragraph of its help after the summary, or null
};

struct Invocation {
  const Command* command = nullptr;
  std::map<std::string, std::string> values;  // by long name
  std::set<std::string> flags;
  int32_t port = 0;
  std::string data;            // the request's parameters, --data and --data-urlencode joined
  double max_time = 0;         // seconds; 0: none
  double connect_timeout = 0;  // seconds; 0: none

  const std::string& Get(const char* name) const {
    static const std::string empty;
    const auto found = values.find(name);
    return found == values.end() ? empty : found->second;
  }
  bool Has(const char* name) const { return values.count(name) != 0; }
  bool Flag(const char* name) const { return flags.count(name) != 0; }
};

}  // namespace zeltourl_cli

#endif
