// What every part of the command line shares: the options of one run as
// typed fields, the table of options that fills them, and the commands,
// each a row that carries what differs between them.
#ifndef ZELTOURL_TOOLS_TOOL_H
#define ZELTOURL_TOOLS_TOOL_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zeltourl_cli {

constexpr int kUsageError = 2;
constexpr int kReadError = 26;    // a file named on the command line could not be read, as curl
constexpr int kNotOk = 22;        // the server's status is a failure, as curl --fail
constexpr int kNotReplaced = 23;  // the file could not be put in place, as curl's write error
constexpr int kOutOfMemory = 27;  // an allocation failed, as curl's
constexpr int kTimedOut = 28;     // a time limit passed, as curl's

struct Command;

// A part of the request's body as --data or --data-urlencode gave it; the
// files of @FILE are read once every option is known.
struct DataPart {
  bool urlencode;
  std::string value;
};

// One run's options, as the command line and -K files gave them.
struct Options {
  const Command* command = nullptr;
  std::string url;
  std::optional<std::string> out;
  std::optional<std::string> output_dir;
  std::string proxy;
  int32_t proxy_port = 0;
  std::string proxy_user;
  std::string proxy_password;
  bool password_given = false;  // on the command line, which the environment does not override
  std::vector<DataPart> data_parts;
  std::string data;  // the request's parameters: the parts joined with &
  std::string field;
  std::string file;
  std::string dest, mitt, prot, dataelez, tipoelez, tipomess, key;
  double max_time = 0;         // seconds; 0: none
  double connect_timeout = 0;  // seconds; 0: none
  bool verbose = false;
  bool silent = false;
  bool show_error = false;  // curl's -S: errors are always shown here
  bool fail = false;
  bool overwrite = false;

  const std::string& Out() const {
    static const std::string none;
    return out ? *out : none;
  }
};

// What an option takes, which also says how the bash completion completes
// its value.
enum class Kind {
  kFlag,     // no value; --no-NAME turns it off again
  kText,     // any text
  kFile,     // a path
  kFolder,   // a folder's path
  kSeconds,  // a number of seconds, decimals and exponents allowed
  kPort,     // 0 to 65535
  kData,     // a part of the body, @FILE read from a file
  kConfig,   // a file of more options, - for standard input
  kHelp,     // --help: shown at once
  kVersion,  // --version: shown at once
};

// The commands as bits, for the rows an option belongs to.
enum CommandBit : unsigned {
  kPost = 1,
  kUpload = 2,
  kSend = 4,
  kDownload = 8,
  kEvery = 15,
  kBeforeCommand = 16,  // taken before the command too
};

// How an option's value is kept beyond its field.
enum class Secret {
  kNone,
  kPassword,      // blanked in argv once read
  kUserPassword,  // USER[:PASSWORD], the password part blanked
};

// A row of the table. An option whose help differs between commands has a
// row for each; the first row whose commands hold the current one is taken.
struct OptionRow {
  const char* name;        // without the leading "--"
  char short_name;         // 0 when it has none
  const char* value_name;  // null for a flag
  Kind kind;
  unsigned commands;  // CommandBits
  unsigned required;  // the commands that need it
  const char* help;
  // The field it fills: the one that its kind uses.
  bool Options::*flag = nullptr;
  std::string Options::*text = nullptr;
  std::optional<std::string> Options::*given = nullptr;
  double Options::*seconds = nullptr;
  int32_t Options::*port = nullptr;
  bool urlencode = false;  // kData: --data-urlencode's form
  Secret secret = Secret::kNone;
  bool listed = true;  // shown in --help; false for curl spellings kept as habits
};

// A command, and what is decided by which command runs.
struct Command {
  const char* name;
  CommandBit bit;
  const char* summary;
  const char* notes;      // a paragraph of its help after the summary, or null
  const char* operation;  // the library's function it calls
  int (*run)(const Options& options);
  bool multipart;           // the reply is stored in text mode, each LF as CR LF
  bool traced;              // the library's operation writes a trace
  const char* default_out;  // --out when none is given, or null
  bool out_or_output_dir;   // needs --out or --output-dir
  // Multipart: what --verbose says of the text parts ("" for --data's
  // fields), and the name of the file part ("" for --field's).
  const char* text_parts;
  const char* file_part;
};

const std::vector<OptionRow>& OptionTable();
const std::vector<Command>& Commands();
const Command* FindCommand(const std::string& name);

}  // namespace zeltourl_cli

#endif
