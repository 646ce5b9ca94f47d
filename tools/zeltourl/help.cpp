#include "help.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdlib>

#include "ZELTOurl.h"
#include "msgs.h"
#include "operate.h"

namespace zeltourl_cli {
namespace {

const OptionSpec kUrl = {"url", 0, "URL", "target URL; it may also be given as a plain argument",
                         true};

const char kDataHelp[] =
    "request body, already URL-encoded (name=value&...); @FILE reads it from a file, its line "
    "ends dropped, as curl -d does; given again, joined with &";
const char kDataUrlencodeHelp[] =
    "NAME=VALUE with VALUE URL-encoded (spaces as +), joined to the body with &; also =VALUE or "
    "VALUE (encoded whole), NAME@FILE and @FILE (a file's bytes, encoded)";

const char kDownloadNotes[] =
    "The request is a POST, with --data as its body, and the server names the file with the "
    "header line \"Content-disposition: filename=NAME\" in its reply. A reply without that line "
    "(an ordinary web server's) saves nothing and exits 1; a server that serves files to GET "
    "only answers the POST with 405 or 501 (exit 22).";

const std::vector<OptionSpec> kCommonOptions = {
    {"verbose", 'v', nullptr,
     "show what is sent where, the result and its meaning, and the library's trace where its "
     "operation writes one (not for post and send), on standard error (never a password)",
     false},
    {"silent", 's', nullptr, "show no progress line", false},
    {"max-time", 'm', "SECONDS",
     "give up after this long in all (decimals allowed; 0: no limit), exit 28", false},
    {"connect-timeout", 0, "SECONDS",
     "give up when no connection to the server or the proxy is made within this long, exit 28",
     false},
};

const std::vector<OptionSpec> kProxyOptions = {
    {"proxy", 'x', "HOST[:PORT]", "HTTP proxy host, and its port (default: none)", false},
    {"proxy-port", 0, "N", "proxy port, 0 to 65535 (default: 0, the one in --proxy or 1080)",
     false},
    {"proxy-user", 'U', "USER[:PASSWORD]",
     "proxy user name, and its password after the first colon (default: no authentication)", false},
    {"proxy-password", 0, "PASSWORD",
     "proxy password; ZELTOURL_PROXY_PASSWORD in the environment keeps it out of the process "
     "list",
     false},
};

const std::vector<Command> kCommands = {
    {"post",
     "post a URL-encoded string and store the reply body in a file",
     {kUrl,
      {"data", 'd', "PARAMS", kDataHelp, false},
      {"data-urlencode", 0, "NAME=VALUE", kDataUrlencodeHelp, false},
      {"out", 'o', "FILE",
       "file that receives the reply body; - or no --out: standard output, as curl writes it",
       false},
      {"fail", 'f', nullptr,
       "exit 22 when the server answers 400 or above, as curl --fail does, and then leave --out "
       "untouched",
       false}},
     RunPost,
     nullptr},
    {"upload",
     "upload a file with the text fields of a parameter string (multipart)",
     {kUrl,
      {"data", 'd', "PARAMS",
       "text fields as name=value pairs joined by &, taken literally; @FILE reads them from a "
       "file; given again, joined with &",
       false},
      {"field", 0, "NAME", "name of the part that carries the file", true},
      {"file", 0, "PATH", "file to upload", true},
      {"out", 'o', "FILE",
       "file that receives the reply, LF stored as CR LF; - for standard output", true}},
     RunUpload,
     nullptr},
    {"send",
     "send the seven-field message with an attached file (multipart)",
     {kUrl,
      {"dest", 0, "TEXT", "recipient (field \"dest\")", false},
      {"mitt", 0, "TEXT", "sender (field \"mitt\")", false},
      {"prot", 0, "TEXT", "protocol number (field \"prot\")", false},
      {"dataelez", 0, "TEXT", "election date (field \"dataelez\")", false},
      {"tipoelez", 0, "TEXT", "election type (field \"tipoelez\")", false},
      {"tipomess", 0, "TEXT", "message type (field \"tipomess\")", false},
      {"key", 0, "TEXT", "key (field \"key\")", false},
      {"file", 0, "PATH", "file to attach (part \"upload\")", true},
      {"out", 'o', "FILE",
       "file that receives the reply, LF stored as CR LF; - for standard output", true}},
     RunSend,
     nullptr},
    {"download",
     "download the file the server names into the folder of --out, and print its path",
     {kUrl,
      {"data", 'd', "PARAMS", kDataHelp, false},
      {"data-urlencode", 0, "NAME=VALUE", kDataUrlencodeHelp, false},
      {"out", 'o', "FILE",
       "output file: afterwards the absolute path of the downloaded file, or what arrived of the "
       "reply when none was saved; - writes the file to standard output (required unless "
       "--output-dir is given)",
       false},
      {"output-dir", 0, "DIR",
       "the folder the file goes to, instead of the folder of --out; --out is then optional",
       false},
      {"overwrite", 0, nullptr,
       "replace an existing file of the name the server gives (default: refuse, exit 23)", false}},
     RunDownload,
     kDownloadNotes},
};

// Writes text from `column` on, broken at spaces before the 100th column,
// each further line indented by `indent`.
void PrintWrapped(std::FILE* to, const std::string& text, std::size_t column, std::size_t indent) {
  constexpr std::size_t kWidth = 100;
  std::size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    end = end == std::string::npos ? text.size() : end;
    const std::size_t length = end - at;
    if (!first && column + 1 + length > kWidth) {
      std::fprintf(to, "\n%*s", static_cast<int>(indent), "");
      column = indent;
      first = true;
    }
    std::fprintf(to, "%s%.*s", first ? "" : " ", static_cast<int>(length), text.c_str() + at);
    column += (first ? 0 : 1) + length;
    first = false;
    at = end + 1;
  }
  std::fputc('\n', to);
}

void PrintOptions(std::FILE* to, const std::vector<OptionSpec>& options) {
  constexpr int kLeft = 32;
  for (const OptionSpec& option : options) {
    std::string left = option.short_name != 0 ? std::string("-") + option.short_name + ", --"
                                              : std::string("    --");
    left += option.name;
    if (option.value_name != nullptr) {
      left += std::string(" ") + option.value_name;
    }
    std::fprintf(to, "  %-*s ", kLeft, left.c_str());
    PrintWrapped(to, std::string(option.help) + (option.required ? " (required)" : ""), kLeft + 3,
                 kLeft + 3);
  }
}

void PrintExitStatus(std::FILE* to) {
  std::fprintf(
      to,
      "\nexit status: as curl's, the operation's result code\n"
      "  0   success; for download, and post --fail, the server's status allowed it too\n"
      "  1   the library's -1: a local file could not be created or saved (the message says\n"
      "      which, and why)\n"
      "  2   a usage error; also libcurl's 2, no transfer handle\n"
      "  5   the proxy's name could not be resolved\n"
      "  6   the server's name could not be resolved\n"
      "  7   no connection to the server or the proxy\n"
      "  18  the reply was cut short\n"
      "  22  download: the server answered another status than 200; post --fail: 400 or above\n"
      "  23  download: a file of the name the server gives exists already (see --overwrite),\n"
      "      or could not be put in place; a reply that could not be written in full\n"
      "  26  the attachment, or the FILE of --data @FILE, could not be read\n"
      "  27  out of memory\n"
      "  28  a time limit passed (--max-time, --connect-timeout)\n"
      "  35  the TLS handshake failed\n"
      "  52  the server closed the connection without a reply\n"
      "  56  a failure receiving; through a proxy, often a refused tunnel or credentials\n"
      "  60  the server's certificate was not accepted\n"
      "  N   any other libcurl result code N, as curl exits\n");
}

}  // namespace

const std::vector<Command>& Commands() { return kCommands; }

const Command* FindCommand(const std::string& name) {
  for (const Command& command : kCommands) {
    if (name == command.name) {
      return &command;
    }
  }
  return nullptr;
}

const std::vector<OptionSpec>& CommonOptions() { return kCommonOptions; }
const std::vector<OptionSpec>& ProxyOptions() { return kProxyOptions; }

void PrintUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: zeltourl [OPTIONS] COMMAND [OPTIONS] [URL]\n"
               "       zeltourl COMMAND --help\n"
               "       zeltourl help [COMMAND]\n"
               "       zeltourl --version | -V\n\n"
               "Options take their value as --name VALUE or --name=VALUE, and short ones as\n"
               "-x VALUE or -xVALUE; short flags may be grouped (-fsv). The options that every\n"
               "command takes (--verbose, --silent, the time limits and the proxy options) may\n"
               "also come before the command.\n\n"
               "commands:\n");
  for (const Command& command : kCommands) {
    std::fprintf(to, "  %-8s %s\n", command.name, command.summary);
  }
  PrintExitStatus(to);
}

void PrintCommandHelp(std::FILE* to, const Command& command) {
  std::fprintf(to, "usage: zeltourl %s [OPTIONS] [URL]\n\n%s\n\n", command.name, command.summary);
  if (command.notes != nullptr) {
    PrintWrapped(to, command.notes, 0, 0);
    std::fputc('\n', to);
  }
  std::fprintf(to, "options:\n");
  PrintOptions(to, command.options);
  PrintOptions(to, kCommonOptions);
  PrintOptions(to, kProxyOptions);
  PrintExitStatus(to);
}

void PrintVersion() {
  // The library this process loaded, found from one of its operations.
  std::string library = "(not found)";
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&QelUrlDownloadKT), &info) != 0 && info.dli_fname != nullptr) {
    char* real = realpath(info.dli_fname, nullptr);
    library = real != nullptr ? real : info.dli_fname;
    std::free(real);
  }
  std::printf("zeltourl %s\nlibrary: %s\nlibcurl: %s\n", ZELTOURL_VERSION, library.c_str(),
              curl_version());
}

}  // namespace zeltourl_cli
