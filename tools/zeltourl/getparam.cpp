#include "getparam.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "help.h"
#include "msgs.h"

namespace zeltourl_cli {
namespace {

constexpr int kRun = -1;

// Reports a usage error, naming the option, and points at the help.
int Usage(const Command* command, const std::string& message) {
  std::fprintf(stderr, "zeltourl: %s\nTry 'zeltourl %s--help'.\n", message.c_str(),
               command != nullptr ? (std::string(command->name) + " ").c_str() : "");
  return kUsageError;
}

// The option lists that hold before a command (null) or for it.
std::vector<const std::vector<OptionSpec>*> ListsFor(const Command* command) {
  std::vector<const std::vector<OptionSpec>*> lists = {&CommonOptions(), &ProxyOptions()};
  if (command != nullptr) {
    lists.insert(lists.begin(), &command->options);
  }
  return lists;
}

const OptionSpec* Find(const Command* command, const std::string& name, char short_name) {
  for (const auto* list : ListsFor(command)) {
    for (const OptionSpec& option : *list) {
      if (short_name != 0 ? option.short_name == short_name : name == option.name) {
        return &option;
      }
    }
  }
  return nullptr;
}

// Why an option is not taken here: another command's, or none at all.
std::string NotTaken(const Command* command, const std::string& shown, const std::string& name,
                     char short_name) {
  for (const Command& other : Commands()) {
    if (Find(&other, name, short_name) != nullptr) {
      return command == nullptr ? shown + ": give it after the command"
                                : shown + ": not an option of " + command->name;
    }
  }
  return shown + ": unknown option";
}

// A password given on the command line, blanked where ps would show it.
void Blank(char* text) { std::memset(text, ' ', std::strlen(text)); }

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

// Ends the process with curl's 28 when reading a --data file outlasts
// --max-time; nothing of the tool's exists yet to be removed.
class DataDeadline {
 public:
  DataDeadline(double seconds, std::string what) {
    if (seconds <= 0) {
      return;
    }
    watcher_ = std::thread([this, seconds, what = std::move(what)] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!done_signal_.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [this] { return done_; })) {
        // Not fflush(nullptr): the reading thread holds its stream's lock.
        Tell("Timeout was reached: reading " + what + " took longer than --max-time");
        std::fflush(stderr);
        _exit(kTimedOut);
      }
    });
  }
  ~DataDeadline() {
    if (watcher_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
      }
      done_signal_.notify_all();
      watcher_.join();
    }
  }
  DataDeadline(const DataDeadline&) = delete;
  DataDeadline& operator=(const DataDeadline&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_signal_;
  bool done_ = false;
  std::thread watcher_;
};

// URL-encoded as curl --data-urlencode encodes: every byte but letters,
// digits and -._~ as %XX, and a space as +.
std::string Encoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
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

class Parser {
 public:
  explicit Parser(Invocation& invocation) : invocation_(invocation) {}

  // Takes the option at argv[i] (and its value); kRun, or an exit status.
  int TakeOption(int argc, char** argv, int& i, const Command* command) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) {
      const std::size_t equals = arg.find('=');
      const std::string name = arg.substr(2, equals == std::string::npos ? equals : equals - 2);
      const OptionSpec* option = Find(command, name, 0);
      if (option == nullptr) {
        return Usage(command, NotTaken(command, "--" + name, name, 0));
      }
      if (option->value_name == nullptr) {
        if (equals != std::string::npos) {
          return Usage(command, "--" + name + ": takes no value");
        }
        invocation_.flags.insert(option->name);
        return kRun;
      }
      if (equals != std::string::npos) {
        return Apply(command, *option, argv[i] + equals + 1);
      }
      if (i + 1 >= argc) {
        return Usage(command,
                     "--" + name + ": needs a value, --" + name + " " + option->value_name);
      }
      return Apply(command, *option, argv[++i]);
    }
    // -x VALUE, -xVALUE, or flags grouped as -fsv.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const std::string shown = std::string("-") + arg[k];
      const OptionSpec* option = Find(command, "", arg[k]);
      if (option == nullptr) {
        return Usage(command, NotTaken(command, shown, "", arg[k]));
      }
      if (option->value_name == nullptr) {
        invocation_.flags.insert(option->name);
        continue;
      }
      if (k + 1 < arg.size()) {
        return Apply(command, *option, argv[i] + k + 1);
      }
      if (i + 1 >= argc) {
        std::string message = shown + ": needs a value, ";
        message += shown + " " + option->value_name;
        return Usage(command, message);
      }
      return Apply(command, *option, argv[++i]);
    }
    return kRun;
  }

  // Checks what was given as a whole; kRun, or the exit status.
  int Finish(const std::vector<std::string>& arguments) {
    const Command* command = invocation_.command;
    if (arguments.size() > 1) {
      return Usage(command, "more than one URL given");
    }
    if (!arguments.empty()) {
      if (invocation_.Has("url")) {
        return Usage(command, "the URL is given twice, as an argument and with --url");
      }
      invocation_.values["url"] = arguments[0];
    }
    if (!password_given_) {
      if (const char* password = std::getenv("ZELTOURL_PROXY_PASSWORD")) {
        invocation_.values["proxy-password"] = password;
      }
    }
    if (!invocation_.Has("url")) {
      return Usage(command, std::string("no URL given: ") + command->name +
                                " needs one, as an argument or with --url URL");
    }
    for (const OptionSpec& option : command->options) {
      if (option.required && !invocation_.Has(option.name)) {
        return Usage(command, std::string("--") + option.name + ": missing; " + command->name +
                                  " needs --" + option.name + " " + option.value_name);
      }
    }
    const std::string name = command->name;
    if (name == "post" && !invocation_.Has("out")) {
      invocation_.values["out"] = "-";
    }
    if (name == "download" && !invocation_.Has("out") && !invocation_.Has("output-dir")) {
      return Usage(command, "--out: missing; download needs --out FILE or --output-dir DIR");
    }
    if (invocation_.Has("output-dir") && invocation_.Get("out") == "-") {
      return Usage(command,
                   "--output-dir: not with --out -, which writes the file to "
                   "standard output");
    }
    if (invocation_.Has("proxy-port") && !ParsePort(invocation_.Get("proxy-port"))) {
      return Usage(command, "--proxy-port: not a port number (0 to 65535): " +
                                invocation_.Get("proxy-port"));
    }
    for (const char* limit : {"max-time", "connect-timeout"}) {
      double& seconds =
          std::string(limit) == "max-time" ? invocation_.max_time : invocation_.connect_timeout;
      if (invocation_.Has(limit) && !ParseSeconds(invocation_.Get(limit), seconds)) {
        return Usage(command, std::string("--") + limit +
                                  ": not a number of seconds: " + invocation_.Get(limit));
      }
    }
    // --max-time limits the reading of the data files, and then the call.
    if (const int status = ResolveData(command); status != kRun) {
      return status;
    }
    return kRun;
  }

 private:
  int Apply(const Command* command, const OptionSpec& option, char* value) {
    const std::string name = option.name;
    if (name == "data" || name == "data-urlencode") {
      return AddData(command, name, value);
    }
    if (name == "proxy-user") {
      // USER[:PASSWORD], split at the first colon, as curl -U does.
      char* colon = std::strchr(value, ':');
      invocation_.values[name] = colon == nullptr ? value : std::string(value, colon);
      if (colon != nullptr) {
        invocation_.values["proxy-password"] = colon + 1;
        password_given_ = true;
        Blank(colon + 1);
      }
      return kRun;
    }
    invocation_.values[name] = value;
    if (name == "proxy-password") {
      password_given_ = true;
      Blank(value);
    }
    return kRun;
  }

  // --data joins its parts with &, as curl does. The files of @FILE are read
  // once every option is known, so that --max-time holds over the reading.
  int AddData(const Command* command, const std::string& name, const std::string& value) {
    (void)command;
    pending_.push_back({name, value});
    return kRun;
  }

  // The parts of the body, whether a part is text, the text of @FILE with
  // its line ends dropped, or --data-urlencode's; kRun, or the exit status.
  int ResolveData(const Command* command) {
    for (const auto& [name, value] : pending_) {
      std::string part;
      if (name == "data" && value.rfind('@', 0) == 0) {
        std::string text;
        if (const int status = ReadData(name, value.substr(1), text); status != kRun) {
          return status;
        }
        for (const char c : text) {
          if (c != '\r' && c != '\n') {
            part += c;
          }
        }
      } else if (name == "data-urlencode") {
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
        return Usage(command, "--" + name + ": holds a NUL byte, which the request cannot carry");
      }
      invocation_.data += (has_data_ ? "&" : "") + part;
      has_data_ = true;
    }
    return kRun;
  }

  // Reads the file of --data @FILE or --data-urlencode NAME@FILE: within
  // --max-time when one is given (a file such as a FIFO may never end), and
  // a file larger than memory is curl's "out of memory", 27, not an abort.
  int ReadData(const std::string& name, const std::string& path, std::string& text) {
    DataDeadline deadline(invocation_.max_time, "--" + name + " " + path);
    bool read = false;
    try {
      read = ReadWhole(path, text);
    } catch (const std::bad_alloc&) {
      std::string().swap(text);
      Tell("--" + name + ": out of memory reading " + path);
      return kOutOfMemory;
    }
    if (!read) {
      Tell("--" + name + ": cannot read " + path + ": " + Reason(errno));
      return kReadError;
    }
    return kRun;
  }

  bool ParsePort(const std::string& text) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > 65535) {
      return false;
    }
    invocation_.port = static_cast<int32_t>(value);
    return true;
  }

  static bool ParseSeconds(const std::string& text, double& seconds) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) {
      return false;
    }
    char* end = nullptr;
    seconds = std::strtod(text.c_str(), &end);
    return *end == '\0' && std::isfinite(seconds) && seconds <= 1e9;
  }

  Invocation& invocation_;
  std::vector<std::pair<std::string, std::string>> pending_;  // --data's parts, by option
  bool password_given_ = false;
  bool has_data_ = false;
};

}  // namespace

int ParseCommandLine(int argc, char** argv, Invocation& invocation) {
  Parser parser(invocation);
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    }
    if (arg == "--version" || arg == "-V") {
      PrintVersion();
      return 0;
    }
    if (const int status = parser.TakeOption(argc, argv, i, nullptr); status != kRun) {
      return status;
    }
  }
  if (i >= argc) {
    PrintUsage(stderr);
    return kUsageError;
  }
  const std::string name = argv[i++];
  if (name == "help") {
    const Command* command = i < argc ? FindCommand(argv[i]) : nullptr;
    if (i < argc && (command == nullptr || i + 1 < argc)) {
      return Usage(nullptr, std::string(argv[i]) + ": unknown command");
    }
    command != nullptr ? PrintCommandHelp(stdout, *command) : PrintUsage(stdout);
    return 0;
  }
  invocation.command = FindCommand(name);
  if (invocation.command == nullptr) {
    return Usage(nullptr, name + ": unknown command");
  }
  std::vector<std::string> arguments;
  bool options_ended = false;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      arguments.push_back(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg == "--help" || arg == "-h") {
      PrintCommandHelp(stdout, *invocation.command);
      return 0;
    } else if (const int status = parser.TakeOption(argc, argv, i, invocation.command);
               status != kRun) {
      return status;
    }
  }
  return parser.Finish(arguments);
}

}  // namespace zeltourl_cli
