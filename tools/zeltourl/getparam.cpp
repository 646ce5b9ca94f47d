#include "getparam.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "data_deadline.h"
#include "help.h"
#include "msgs.h"

namespace zeltourl_cli {
namespace {

constexpr int kRun = -1;

// The longest time limit kept: about 31 years, as good as none, and a
// count of nanoseconds that a clock can still hold.
constexpr double kLongestLimit = 1e9;

// -K files read in one run: enough for any use, and an end to a file that
// names itself.
constexpr int kMostConfigs = 16;

// Reports a usage error, naming the option, and points at the help.
int Usage(const Command* command, const std::string& message) {
  std::fprintf(stderr, "zeltourl: %s\nTry 'zeltourl %s--help'.\n", Escaped(message).c_str(),
               command != nullptr ? (std::string(command->name) + " ").c_str() : "");
  return kUsageError;
}

// Whether the row is taken where the parser is: before the command, or for
// `command`.
bool TakenFor(const OptionRow& row, const Command* command) {
  return (row.commands & (command != nullptr ? command->bit : kBeforeCommand)) != 0;
}

const OptionRow* FindShort(const Command* command, char short_name) {
  for (const OptionRow& row : OptionTable()) {
    if (row.short_name == short_name && TakenFor(row, command)) {
      return &row;
    }
  }
  return nullptr;
}

// The row of a long name: the exact name, or else a prefix of exactly one
// name, as curl takes them. `ambiguous` lists the names a prefix fits when
// it fits several.
const OptionRow* FindLong(const Command* command, const std::string& name, bool flags_only,
                          std::string& ambiguous) {
  const auto taken = [&](const OptionRow& row) {
    return TakenFor(row, command) && (!flags_only || row.kind == Kind::kFlag);
  };
  if (name.empty()) {
    return nullptr;
  }
  for (const OptionRow& row : OptionTable()) {
    if (taken(row) && name == row.name) {
      return &row;
    }
  }
  // Two names of one field (--out, --output) are one option.
  const auto same = [](const OptionRow& a, const OptionRow& b) {
    return std::strcmp(a.name, b.name) == 0 || (a.given != nullptr && a.given == b.given);
  };
  const OptionRow* prefixed = nullptr;
  std::string fits;
  for (const OptionRow& row : OptionTable()) {
    if (taken(row) && std::strncmp(row.name, name.c_str(), name.size()) == 0 &&
        (prefixed == nullptr || !same(*prefixed, row))) {
      fits += std::string(fits.empty() ? "" : ", ") + "--" + row.name;
      prefixed = prefixed == nullptr ? &row : prefixed;
    }
  }
  if (fits.find(',') != std::string::npos) {
    ambiguous = fits;
    return nullptr;
  }
  return prefixed;
}

// "-x: needs a value, -x VALUE".
std::string NeedsValue(const std::string& shown, const OptionRow& row) {
  std::string message = shown;
  message += ": needs a value, ";
  message += shown;
  message += " ";
  message += row.value_name;
  return message;
}

// Why an option is not taken here: another command's, or none at all.
std::string NotTaken(const Command* command, const std::string& shown, const std::string& name,
                     char short_name) {
  for (const Command& other : Commands()) {
    std::string ambiguous;
    if (short_name != 0 ? FindShort(&other, short_name) != nullptr
                        : FindLong(&other, name, false, ambiguous) != nullptr) {
      return command == nullptr ? shown + ": give it after the command"
                                : shown + ": not an option of " + command->name;
    }
  }
  return shown + ": unknown option";
}

// A password given on the command line, blanked where ps would show it.
void Blank(char* text) {
  if (text != nullptr) {
    std::memset(text, ' ', std::strlen(text));
  }
}

bool ReadWhole(const std::string& path, std::string& text) {
  std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return false;
  }
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, got);
  }
  const bool read = std::ferror(file) == 0;
  const int error = errno;
  if (file != stdin) {
    std::fclose(file);
  }
  errno = error;
  return read;
}

// URL-encoded as curl --data-urlencode encodes: every byte but letters,
// digits and -._~ as %XX, and a space as +.
std::string Encoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += c;
    } else if (c == ' ') {
      encoded += '+';
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 15];
    }
  }
  return encoded;
}

// A -K file's lines as arguments, curl's way: "name = value", "name value"
// or "name: value", the name with or without its dashes, a value in double
// quotes with \" \\ \t \n \r escapes or else up to the first space, and
// lines starting with # skipped. Each line is one argument, "--name=value"
// or "-xVALUE", so that a value never comes from the next line.
std::vector<std::string> ConfigArguments(const std::string& text) {
  std::vector<std::string> arguments;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end;
    std::string line = text.substr(at, end - at);
    at = end + 1;
    std::size_t i = line.find_first_not_of(" \t\r");
    if (i == std::string::npos || line[i] == '#') {
      continue;
    }
    const std::size_t name_end = std::min(line.find_first_of(" \t\r=:", i), line.size());
    std::string name = line.substr(i, name_end - i);
    i = line.find_first_not_of(" \t\r", name_end);
    if (i != std::string::npos && (line[i] == '=' || line[i] == ':')) {
      i = line.find_first_not_of(" \t\r", i + 1);
    }
    std::string value;
    bool has_value = i != std::string::npos;
    if (has_value && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          const char escaped = line[++i];
          value += escaped == 't' ? '\t' : escaped == 'n' ? '\n' : escaped == 'r' ? '\r' : escaped;
        } else {
          value += line[i];
        }
      }
    } else if (has_value) {
      value = line.substr(i, std::min(line.find_first_of(" \t\r", i), line.size()) - i);
    }
    if (name.size() == 2 && name[0] == '-' && name[1] != '-') {
      arguments.push_back(name + value);
    } else {
      const std::size_t dashes = name.find_first_not_of('-');
      name = "--" + (dashes == std::string::npos ? std::string() : name.substr(dashes));
      if (has_value) {
        name += "=";
        name += value;
      }
      arguments.push_back(std::move(name));
    }
  }
  return arguments;
}

// Reads a password from the terminal without showing it, as curl asks for
// the password of -U USER; false when standard input is no terminal.
bool AskPassword(const std::string& user, std::string& password) {
  termios before{};
  if (isatty(STDIN_FILENO) != 1 || tcgetattr(STDIN_FILENO, &before) != 0) {
    return false;
  }
  // Echo off before the prompt shows, so that nothing typed after it echoes.
  termios quiet = before;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::fprintf(stderr, "Enter proxy password for user '%s':", Escaped(user).c_str());
  std::fflush(stderr);
  char c = 0;
  while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n' && c != '\r') {
    password += c;
  }
  tcsetattr(STDIN_FILENO, TCSANOW, &before);
  std::fputc('\n', stderr);
  return true;
}

class Parser {
 public:
  Parser(int argc, char** argv, Options& options) : options_(options) {
    for (int i = 1; i < argc; ++i) {
      args_.push_back({argv[i], argv[i], false});
    }
  }

  int Parse() {
    std::size_t& i = at_;
    for (; i < args_.size() && args_[i].text.size() > 1 && args_[i].text[0] == '-'; ++i) {
      if (const int status = TakeOption(nullptr); status != kRun) {
        return status;
      }
    }
    if (i >= args_.size()) {
      PrintUsage(stderr);
      return kUsageError;
    }
    const std::string name = args_[i++].text;
    if (name == "help") {
      const Command* command = i < args_.size() ? FindCommand(args_[i].text) : nullptr;
      if (i < args_.size() && (command == nullptr || i + 1 < args_.size())) {
        return Usage(nullptr, args_[i].text + ": unknown command");
      }
      command != nullptr ? PrintCommandHelp(stdout, *command) : PrintUsage(stdout);
      return 0;
    }
    options_.command = FindCommand(name);
    if (options_.command == nullptr) {
      if (name.find("://") != std::string::npos) {
        return Usage(nullptr, name +
                                  ": a URL, not a command; give the command first, as in "
                                  "zeltourl post URL or zeltourl download URL -o FILE");
      }
      return Usage(nullptr, name + ": unknown command");
    }
    std::vector<std::string> arguments;
    bool options_ended = false;
    for (; i < args_.size(); ++i) {
      const std::string& arg = args_[i].text;
      if (options_ended || arg.size() < 2 || arg[0] != '-') {
        arguments.push_back(arg);
      } else if (arg == "--") {
        options_ended = true;
      } else if (const int status = TakeOption(options_.command); status != kRun) {
        return status;
      }
    }
    return Finish(arguments);
  }

 private:
  struct Arg {
    std::string text;
    char* origin;      // where argv holds it, to blank a password; null for a -K file's
    bool from_config;  // a -K file's line, which takes no value from the next one
  };

  // Takes the option at args_[at_] (and its value); kRun, or an exit status.
  int TakeOption(const Command* command) {
    const Arg arg = args_[at_];
    const std::string& text = arg.text;
    if (text.rfind("--", 0) == 0) {
      const std::size_t equals = text.find('=');
      const std::string name = text.substr(2, equals == std::string::npos ? equals : equals - 2);
      std::string ambiguous;
      const OptionRow* row = FindLong(command, name, false, ambiguous);
      bool negated = false;
      if (row == nullptr && ambiguous.empty() && name.rfind("no-", 0) == 0) {
        row = FindLong(command, name.substr(3), true, ambiguous);
        negated = row != nullptr;
      }
      if (!ambiguous.empty()) {
        return Usage(command, "--" + name + ": ambiguous, it could be " + ambiguous);
      }
      if (row == nullptr) {
        return Usage(command, NotTaken(command, "--" + name, name, 0));
      }
      const std::string shown = std::string("--") + (negated ? "no-" : "") + row->name;
      if (row->value_name == nullptr) {
        if (equals != std::string::npos) {
          return Usage(command, shown + ": takes no value");
        }
        return Apply(command, *row, "", nullptr, negated);
      }
      if (equals != std::string::npos) {
        return Apply(command, *row, text.substr(equals + 1),
                     arg.origin != nullptr ? arg.origin + equals + 1 : nullptr, false);
      }
      if (arg.from_config || at_ + 1 >= args_.size()) {
        return Usage(command, NeedsValue(shown, *row));
      }
      ++at_;
      return Apply(command, *row, args_[at_].text, args_[at_].origin, false);
    }
    // -x VALUE, -xVALUE, or flags grouped as -fsv.
    for (std::size_t k = 1; k < text.size(); ++k) {
      const std::string shown = std::string("-") + text[k];
      const OptionRow* row = FindShort(command, text[k]);
      if (row == nullptr) {
        return Usage(command, NotTaken(command, shown, "", text[k]));
      }
      if (row->value_name == nullptr) {
        if (const int status = Apply(command, *row, "", nullptr, false); status != kRun) {
          return status;
        }
        continue;
      }
      if (k + 1 < text.size()) {
        return Apply(command, *row, text.substr(k + 1),
                     arg.origin != nullptr ? arg.origin + k + 1 : nullptr, false);
      }
      if (arg.from_config || at_ + 1 >= args_.size()) {
        return Usage(command, NeedsValue(shown, *row));
      }
      ++at_;
      return Apply(command, *row, args_[at_].text, args_[at_].origin, false);
    }
    return kRun;
  }

  int Apply(const Command* command, const OptionRow& row, const std::string& value, char* origin,
            bool negated) {
    switch (row.kind) {
      case Kind::kHelp:
        command != nullptr ? PrintCommandHelp(stdout, *command) : PrintUsage(stdout);
        return 0;
      case Kind::kVersion:
        PrintVersion();
        return 0;
      case Kind::kConfig:
        return ReadConfig(command, value);
      case Kind::kFlag:
        options_.*row.flag = !negated;
        return kRun;
      case Kind::kData:
        options_.data_parts.push_back({row.urlencode, value});
        return kRun;
      case Kind::kSeconds:
      case Kind::kPort:
        // Checked once every option is known, in the order of Finish.
        numbers_.emplace_back(&row, value);
        return kRun;
      case Kind::kText:
      case Kind::kFile:
      case Kind::kFolder:
        break;
    }
    if (row.given != nullptr) {
      options_.*row.given = value;
      return kRun;
    }
    given_.push_back(row.text);
    if (row.secret == Secret::kUserPassword) {
      // USER[:PASSWORD], split at the first colon, as curl -U does.
      const std::size_t colon = value.find(':');
      options_.proxy_user = value.substr(0, colon);
      user_without_password_ = colon == std::string::npos;
      if (colon != std::string::npos) {
        options_.proxy_password = value.substr(colon + 1);
        options_.password_given = true;
        Blank(origin != nullptr ? origin + colon + 1 : nullptr);
      }
      return kRun;
    }
    options_.*row.text = value;
    if (row.secret == Secret::kPassword) {
      options_.password_given = true;
      Blank(origin);
    }
    return kRun;
  }

  // -K FILE: its lines are taken as if they stood in place of -K.
  int ReadConfig(const Command* command, const std::string& path) {
    if (++configs_ > kMostConfigs) {
      return Usage(command, "-K: more than " + std::to_string(kMostConfigs) +
                                " files of options, " + path + " included");
    }
    std::string text;
    if (!ReadWhole(path, text)) {
      Tell("-K: cannot read " + path + ": " + Reason(errno));
      return kReadError;
    }
    std::vector<Arg> lines;
    for (std::string& argument : ConfigArguments(text)) {
      lines.push_back({std::move(argument), nullptr, true});
    }
    args_.insert(args_.begin() + static_cast<std::ptrdiff_t>(at_) + 1, lines.begin(), lines.end());
    return kRun;
  }

  // Checks what was given as a whole; kRun, or the exit status.
  int Finish(const std::vector<std::string>& arguments) {
    const Command* command = options_.command;
    if (arguments.size() > 1) {
      return Usage(command, "more than one URL given");
    }
    if (!arguments.empty()) {
      if (Given(UrlRow())) {
        return Usage(command, "the URL is given twice, as an argument and with --url");
      }
      options_.url = arguments[0];
      given_.push_back(&Options::url);
    }
    if (!options_.password_given) {
      if (const char* password = std::getenv("ZELTOURL_PROXY_PASSWORD")) {
        options_.proxy_password = password;
        options_.password_given = true;
      }
    }
    if (!Given(UrlRow())) {
      return Usage(command, std::string("no URL given: ") + command->name +
                                " needs one, as an argument or with --url URL");
    }
    for (const OptionRow& row : OptionTable()) {
      if ((row.required & command->bit) != 0 && !Given(row)) {
        return Usage(command, std::string("--") + row.name + ": missing; " + command->name +
                                  " needs --" + row.name + " " + row.value_name);
      }
    }
    if (!options_.out && command->default_out != nullptr) {
      options_.out = command->default_out;
    }
    if (command->out_or_output_dir && !options_.out && !options_.output_dir) {
      return Usage(command, std::string("--out: missing; ") + command->name +
                                " needs --out FILE or --output-dir DIR");
    }
    if (options_.output_dir && options_.Out() == "-") {
      return Usage(command,
                   "--output-dir: not with --out -, which writes the file to "
                   "standard output");
    }
    for (const Kind kind : {Kind::kPort, Kind::kSeconds}) {
      for (const auto& [row, value] : numbers_) {
        if (row->kind == kind && !TakeNumber(*row, value)) {
          return Usage(command, std::string("--") + row->name +
                                    (kind == Kind::kPort ? ": not a port number (0 to 65535): "
                                                         : ": not a number of seconds: ") +
                                    value);
        }
      }
    }
    if (user_without_password_ && !options_.password_given) {
      options_.password_given = AskPassword(options_.proxy_user, options_.proxy_password);
    }
    // --max-time limits the reading of the data files, and then the call.
    return ResolveData(command);
  }

  static const OptionRow& UrlRow() {
    for (const OptionRow& row : OptionTable()) {
      if (row.text == &Options::url) {
        return row;
      }
    }
    std::abort();
  }

  bool Given(const OptionRow& row) const {
    if (row.given != nullptr) {
      return (options_.*row.given).has_value();
    }
    for (std::string Options::*text : given_) {
      if (text == row.text) {
        return true;
      }
    }
    return false;
  }

  bool TakeNumber(const OptionRow& row, const std::string& text) {
    if (row.kind == Kind::kPort) {
      if (text.empty() || text.size() > 5 ||
          text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      const long value = std::strtol(text.c_str(), nullptr, 10);
      options_.*row.port = static_cast<int32_t>(value);
      return value <= 65535;
    }
    // Any number strtod reads, as curl takes one: 10, 0.5, 1e1; never a
    // sign, a hexadecimal form or an infinity.
    if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos ||
        text[0] == '-' || text[0] == '+') {
      return false;
    }
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(seconds) || seconds < 0) {
      return false;
    }
    options_.*row.seconds = std::min(seconds, kLongestLimit);
    return true;
  }

  // The parts of the body, whether a part is text, the text of @FILE with
  // its line ends dropped, or --data-urlencode's; kRun, or the exit status.
  int ResolveData(const Command* command) {
    bool first = true;
    for (const DataPart& given : options_.data_parts) {
      const char* name = given.urlencode ? "--data-urlencode" : "--data";
      const std::string& value = given.value;
      std::string part;
      if (!given.urlencode && value.rfind('@', 0) == 0) {
        std::string text;
        if (const int status = ReadData(name, value.substr(1), text); status != kRun) {
          return status;
        }
        for (const char c : text) {
          if (c != '\r' && c != '\n') {
            part += c;
          }
        }
      } else if (given.urlencode) {
        const std::size_t equals = value.find('=');
        const std::size_t at = equals == std::string::npos ? value.find('@') : std::string::npos;
        const std::size_t split = equals != std::string::npos ? equals : at;
        std::string content = split == std::string::npos ? value : value.substr(split + 1);
        if (at != std::string::npos) {
          content.clear();
          if (const int status = ReadData(name, value.substr(at + 1), content); status != kRun) {
            return status;
          }
        }
        part = (split == std::string::npos || split == 0 ? "" : value.substr(0, split) + "=") +
               Encoded(content);
      } else {
        part = value;
      }
      // The library takes the body as a string, which ends at a NUL.
      if (part.find('\0') != std::string::npos) {
        return Usage(command,
                     std::string(name) + ": holds a NUL byte, which the request cannot carry");
      }
      options_.data += (first ? "" : "&") + part;
      first = false;
    }
    return kRun;
  }

  // Reads the file of --data @FILE or --data-urlencode NAME@FILE: within
  // --max-time when one is given (a file such as a FIFO may never end), and
  // a file larger than memory is curl's "out of memory", 27, not an abort.
  int ReadData(const std::string& name, const std::string& path, std::string& text) {
    DataDeadline deadline(options_.max_time, name + " " + path);
    bool read = false;
    try {
      read = ReadWhole(path, text);
    } catch (const std::bad_alloc&) {
      std::string().swap(text);
      Tell(name + ": out of memory reading " + path);
      return kOutOfMemory;
    }
    if (!read) {
      Tell(name + ": cannot read " + path + ": " + Reason(errno));
      return kReadError;
    }
    return kRun;
  }

  Options& options_;
  std::vector<Arg> args_;
  std::size_t at_ = 0;
  std::vector<std::string Options::*> given_;  // the text fields an option filled
  std::vector<std::pair<const OptionRow*, std::string>> numbers_;
  bool user_without_password_ = false;
  int configs_ = 0;
};

}  // namespace

int ParseCommandLine(int argc, char** argv, Options& options) {
  return Parser(argc, argv, options).Parse();
}

}  // namespace zeltourl_cli
