// zeltourl: the library's operations from the command line. It uses the
// library only through its public header, as any host does.
#include "ZELTOurl.h"

#include <curl/curl.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct OptionSpec {
  const char* name;  // without the leading "--"
  const char* value_name;
  const char* help;
  bool required;
};

using Values = std::map<std::string, std::string>;

struct Command {
  const char* name;
  const char* summary;
  std::vector<OptionSpec> options;
  int32_t (*run)(const Values& values, int32_t proxy_port);
  // What ZELTOURL_FILE_ERROR means for this command.
  const char* file_error = "cannot open the output file";
};

const std::vector<OptionSpec> kProxyOptions = {
    {"proxy", "HOST", "HTTP proxy host (default: none)", false},
    {"proxy-port", "N", "proxy port (default: 0, libcurl's default)", false},
    {"proxy-user", "USER", "proxy user name (default: no authentication)", false},
    {"proxy-password", "PASSWORD",
     "proxy password; ZELTOURL_PROXY_PASSWORD in the environment keeps it "
     "out of the process list",
     false},
};

const std::string& Get(const Values& values, const char* name) {
  static const std::string empty;
  const auto found = values.find(name);
  return found == values.end() ? empty : found->second;
}

int32_t RunPost(const Values& v, int32_t port) {
  return QelUrlPostData(Get(v, "proxy").c_str(), port, Get(v, "proxy-user").c_str(),
                        Get(v, "proxy-password").c_str(), Get(v, "url").c_str(),
                        Get(v, "data").c_str(), Get(v, "out").c_str());
}

int32_t RunUpload(const Values& v, int32_t port) {
  // The library splits the parameter string in place: hand it a copy.
  std::string parameters = Get(v, "data");
  return QelUrlPostDataAndFile(Get(v, "proxy").c_str(), port, Get(v, "proxy-user").c_str(),
                               Get(v, "proxy-password").c_str(), Get(v, "url").c_str(),
                               parameters.data(), Get(v, "field").c_str(), Get(v, "file").c_str(),
                               Get(v, "out").c_str());
}

int32_t RunSend(const Values& v, int32_t port) {
  return QelUrlSendMsgAndFile(
      Get(v, "proxy").c_str(), port, Get(v, "proxy-user").c_str(), Get(v, "proxy-password").c_str(),
      Get(v, "url").c_str(), Get(v, "dest").c_str(), Get(v, "mitt").c_str(), Get(v, "prot").c_str(),
      Get(v, "dataelez").c_str(), Get(v, "tipoelez").c_str(), Get(v, "tipomess").c_str(),
      Get(v, "key").c_str(), Get(v, "file").c_str(), Get(v, "out").c_str());
}

int32_t RunDownload(const Values& v, int32_t port) {
  const int32_t result = QelUrlDownloadKT(
      Get(v, "proxy").c_str(), port, Get(v, "proxy-user").c_str(), Get(v, "proxy-password").c_str(),
      Get(v, "url").c_str(), Get(v, "data").c_str(), Get(v, "out").c_str());
  if (result == 0) {
    // On success the output file holds the downloaded file's path.
    if (std::FILE* out = std::fopen(Get(v, "out").c_str(), "rb")) {
      char buffer[4096];
      std::size_t got = 0;
      while ((got = std::fread(buffer, 1, sizeof buffer, out)) > 0) {
        std::fwrite(buffer, 1, got, stdout);
      }
      std::fclose(out);
      std::fputc('\n', stdout);
    }
  }
  return result;
}

const std::vector<Command> kCommands = {
    {"post",
     "post a URL-encoded string and store the reply body in a file",
     {{"url", "URL", "target URL", true},
      {"data", "PARAMS", "request body, already URL-encoded (name=value&...)", false},
      {"out", "FILE", "file that receives the reply body", true}},
     RunPost},
    {"upload",
     "upload a file with the text fields of a parameter string (multipart)",
     {{"url", "URL", "target URL", true},
      {"data", "PARAMS", "text fields as name=value pairs joined by &, taken literally", false},
      {"field", "NAME", "name of the part that carries the file", true},
      {"file", "PATH", "file to upload", true},
      {"out", "FILE", "file that receives the reply, LF stored as CR LF", true}},
     RunUpload},
    {"send",
     "send the seven-field message with an attached file (multipart)",
     {{"url", "URL", "target URL", true},
      {"dest", "TEXT", "recipient (field \"dest\")", false},
      {"mitt", "TEXT", "sender (field \"mitt\")", false},
      {"prot", "TEXT", "protocol number (field \"prot\")", false},
      {"dataelez", "TEXT", "election date (field \"dataelez\")", false},
      {"tipoelez", "TEXT", "election type (field \"tipoelez\")", false},
      {"tipomess", "TEXT", "message type (field \"tipomess\")", false},
      {"key", "TEXT", "key (field \"key\")", false},
      {"file", "PATH", "file to attach (part \"upload\")", true},
      {"out", "FILE", "file that receives the reply, LF stored as CR LF", true}},
     RunSend},
    {"download",
     "download the file the server names into the folder of --out, and print its path",
     {{"url", "URL", "target URL", true},
      {"data", "PARAMS", "request body, already URL-encoded (name=value&...)", false},
      {"out", "FILE",
       "output file: the whole reply while it arrives; afterwards, when the server answered "
       "200, the path of the downloaded file",
       true}},
     RunDownload,
     "no file saved: the output file could not be written, the reply named no usable file, or "
     "the named file could not be written"},
};

void PrintOptions(std::FILE* to, const std::vector<OptionSpec>& options) {
  for (const OptionSpec& option : options) {
    std::string left = std::string("--") + option.name + ' ' + option.value_name;
    std::fprintf(to, "  %-28s %s%s\n", left.c_str(), option.help,
                 option.required ? " (required)" : "");
  }
}

void PrintUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: zeltourl COMMAND [OPTIONS]\n"
               "       zeltourl COMMAND --help\n"
               "       zeltourl --version\n\n"
               "commands:\n");
  for (const Command& command : kCommands) {
    std::fprintf(to, "  %-8s %s\n", command.name, command.summary);
  }
  std::fprintf(to,
               "\nExit status: 0 when the operation returns 0; 1 when it fails (the "
               "result code\nand its meaning are printed); 2 for a usage error.\n");
}

void PrintCommandHelp(std::FILE* to, const Command& command) {
  std::fprintf(to, "usage: zeltourl %s [OPTIONS]\n\n%s\n\noptions:\n", command.name,
               command.summary);
  PrintOptions(to, command.options);
  PrintOptions(to, kProxyOptions);
}

const OptionSpec* FindOption(const Command& command, const std::string& name) {
  for (const auto* list : {&command.options, &kProxyOptions}) {
    for (const OptionSpec& option : *list) {
      if (name == option.name) {
        return &option;
      }
    }
  }
  return nullptr;
}

bool ParsePort(const std::string& text, int32_t& port) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX) {
    return false;
  }
  port = static_cast<int32_t>(value);
  return true;
}

int Usage(const char* message, const char* detail) {
  std::fprintf(stderr, "zeltourl: %s%s\nTry 'zeltourl --help'.\n", message, detail);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return 2;
  }
  const std::string first = argv[1];
  if (first == "--help" || first == "-h") {
    PrintUsage(stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("zeltourl %s (libcurl %s)\n", ZELTOURL_VERSION,
                curl_version_info(CURLVERSION_NOW)->version);
    return 0;
  }
  const Command* command = nullptr;
  for (const Command& candidate : kCommands) {
    if (first == candidate.name) {
      command = &candidate;
    }
  }
  if (command == nullptr) {
    return Usage("unknown command: ", first.c_str());
  }

  Values values;
  if (const char* password = std::getenv("ZELTOURL_PROXY_PASSWORD")) {
    values["proxy-password"] = password;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintCommandHelp(stdout, *command);
      return 0;
    }
    const OptionSpec* option =
        arg.rfind("--", 0) == 0 ? FindOption(*command, arg.substr(2)) : nullptr;
    if (option == nullptr) {
      return Usage("unknown option: ", arg.c_str());
    }
    if (i + 1 >= argc) {
      return Usage("missing value for ", arg.c_str());
    }
    values[option->name] = argv[++i];
  }
  for (const OptionSpec& option : command->options) {
    if (option.required && values.count(option.name) == 0) {
      return Usage("missing option --", option.name);
    }
  }
  int32_t port = 0;
  if (values.count("proxy-port") != 0 && !ParsePort(values["proxy-port"], port)) {
    return Usage("not a port number: ", values["proxy-port"].c_str());
  }

  const int32_t result = command->run(values, port);
  if (result == 0) {
    return 0;
  }
  const char* meaning = result == ZELTOURL_FILE_ERROR
                            ? command->file_error
                            : curl_easy_strerror(static_cast<CURLcode>(result));
  std::fprintf(stderr, "zeltourl: %s failed: result %d: %s\n", command->name,
               static_cast<int>(result), meaning);
  return 1;
}
