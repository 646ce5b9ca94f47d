// The table of options and the commands: parsing, --help and the checks of
// the bash completion and the manual all read these rows.
#include "operate.h"
#include "tool.h"

namespace zeltourl_cli {
namespace {

// Adjacent literals are joined with nothing between them, so each piece must keep its own trailing
// space or two words run together in the help. Post and download share this text through one row;
// upload has another, since it takes its pairs literally.
const char kDataHelp[] =
    "request body, already URL-encoded (name=value&...); @FILE reads it from a file, its line "
    "ends dropped, as curl -d does; given again, joined with &";
// Used by the single data-urlencode row, whose mask covers post and download; upload and send have
// no row for that option.
const char kDataUrlencodeHelp[] =
    "NAME=VALUE with VALUE URL-encoded (spaces as +), joined to the body with &; also =VALUE or "
    "VALUE (encoded whole), NAME@FILE and @FILE (a file's bytes, encoded)";
// Holds for upload and send together, the two commands whose rows in kCommands set multipart; if
// one of them stopped storing text-mode replies, this shared text and the flag would have to
// change together.
const char kMultipartOutHelp[] =
    "file that receives the reply, LF stored as CR LF; - for standard output";

const char kDownloadNotes[] =
    "The request is a POST, with --data as its body, and the server names the file with the "
    "header line \"Content-disposition: filename=NAME\" in its reply. A reply without that line "
    "(an ordinary web server's) saves nothing and exits 1; a server that serves files to GET "
    "only answers the POST with 405 or 501 (exit 22).";

// These masks are plain unsigned because combining CommandBit values with \| gives an integer.
// Here 15 \| 16 = 31: the option is taken by the four commands and also ahead of the command name.
constexpr unsigned kEveryAndBefore = kEvery | kBeforeCommand;
// 1 \| 8 = 9, so a test against upload (2) or send (4) gives 0 and the row is passed over for
// them.
constexpr unsigned kPostAndDownload = kPost | kDownload;
constexpr unsigned kMultipart = kUpload | kSend;

// The field is a pointer to member, not an address, so one constant table can fill any Options
// object. A flag has a null value name and is required by no command.
OptionRow Flag(const char* name, char short_name, unsigned commands, bool Options::*field,
               const char* help) {
  // The braces fill the first seven members of OptionRow by position, so a member inserted among
  // them would shift the values here and in the other builders. The members after help keep their
  // defaults until set by name.
  OptionRow row{name, short_name, nullptr, Kind::kFlag, commands, 0, help};
  row.flag = field;
  return row;
}

// The kind is a parameter because plain text and file paths both land in a std::string field. The
// last argument is a mask of commands, not a yes or no: kUpload makes the option required for
// upload alone, and the default 0 for none.
OptionRow Text(const char* name, char short_name, const char* value_name, Kind kind,
               unsigned commands, std::string Options::*field, const char* help,
               unsigned required = 0) {
  OptionRow row{name, short_name, value_name, kind, commands, required, help};
  row.text = field;
  return row;
}

// For fields where "not given" must differ from "given as empty": the optional stays without a
// value until the option is seen. Options::Out() flattens that difference, returning an empty
// string for both.
OptionRow Given(const char* name, char short_name, const char* value_name, Kind kind,
                unsigned commands, std::optional<std::string> Options::*field, const char* help,
                unsigned required = 0) {
  OptionRow row{name, short_name, value_name, kind, commands, required, help};
  row.given = field;
  return row;
}

// No member pointer is set, unlike in the other builders: the row is told apart by Kind::kData,
// and urlencode separates the two spellings.
OptionRow Data(const char* name, char short_name, const char* value_name, unsigned commands,
               bool urlencode, const char* help) {
  OptionRow row{name, short_name, value_name, Kind::kData, commands, 0, help};
  row.urlencode = urlencode;
  return row;
}

// Takes no mask, since both time limits apply to every command and before it; both fields start at
// 0, which means no limit.
OptionRow Seconds(const char* name, char short_name, double Options::*field, const char* help) {
  OptionRow row{name, short_name, "SECONDS", Kind::kSeconds, kEveryAndBefore, 0, help};
  row.seconds = field;
  return row;
}

// Works on its own copy of the row and returns it, so it can wrap any builder or a braced row.
// Only the listing changes; the name, mask and field stay in force, which is why hidden rows can
// pass an empty help text.
OptionRow Hidden(OptionRow row) {
  row.listed = false;
  return row;
}

// The mark is separate from the kind: both rows wrapped with it remain kText and fill ordinary
// string fields.
OptionRow Secretly(OptionRow row, Secret secret) {
  row.secret = secret;
  return row;
}

// Order and masks matter, as the first row that fits the command wins. Rows repeating a name have
// disjoint masks: "out" has 1, 6 and 8, so for send (4) the tests give 0, then 4, and the second
// row is taken, whose required mask 6 also makes the option mandatory. An overlapping row placed
// earlier would hide the later one.
std::vector<OptionRow> MakeTable() {
  OptionRow port{"proxy-port",
                 0,
                 "N",
                 Kind::kPort,
                 kEveryAndBefore,
                 0,
                 "proxy port, 0 to 65535 (default: 0, the one in --proxy or 1080)"};
  // Set by name because port comes after four other member pointers, which must stay null for this
  // kind.
  port.port = &Options::proxy_port;
  // The rows are copied into the vector, but their texts are only pointers; that holds because
  // they point to literals and constant arrays that last as long as the program.
  return {
      // Each command's own, in the order of its help.
      Text("url", 0, "URL", Kind::kText, kEvery, &Options::url,
           "target URL; it may also be given as a plain argument", kEvery),
      Data("data", 'd', "PARAMS", kPostAndDownload, false, kDataHelp),
      Data("data", 'd', "PARAMS", kUpload, false,
           "text fields as name=value pairs joined by &, taken literally; @FILE reads them from a "
           "file; given again, joined with &"),
      Data("data-urlencode", 0, "NAME=VALUE", kPostAndDownload, true, kDataUrlencodeHelp),
      Text("field", 0, "NAME", Kind::kText, kUpload, &Options::field,
           "name of the part that carries the file", kUpload),
      Text("dest", 0, "TEXT", Kind::kText, kSend, &Options::dest, "recipient (field \"dest\")"),
      Text("mitt", 0, "TEXT", Kind::kText, kSend, &Options::mitt, "sender (field \"mitt\")"),
      Text("prot", 0, "TEXT", Kind::kText, kSend, &Options::prot,
           "protocol number (field \"prot\")"),
      Text("dataelez", 0, "TEXT", Kind::kText, kSend, &Options::dataelez,
           "election date (field \"dataelez\")"),
      Text("tipoelez", 0, "TEXT", Kind::kText, kSend, &Options::tipoelez,
           "election type (field \"tipoelez\")"),
      Text("tipomess", 0, "TEXT", Kind::kText, kSend, &Options::tipomess,
           "message type (field \"tipomess\")"),
      Text("key", 0, "TEXT", Kind::kText, kSend, &Options::key, "key (field \"key\")"),
      Text("file", 0, "PATH", Kind::kFile, kUpload, &Options::file, "file to upload", kUpload),
      Text("file", 0, "PATH", Kind::kFile, kSend, &Options::file,
           "file to attach (part \"upload\")", kSend),
      Given("out", 'o', "FILE", Kind::kFile, kPost, &Options::out,
            "file that receives the reply body; - or no --out: standard output, as curl writes "
            "it"),
      Given("out", 'o', "FILE", Kind::kFile, kMultipart, &Options::out, kMultipartOutHelp,
            kMultipart),
      Given("out", 'o', "FILE", Kind::kFile, kDownload, &Options::out,
            "output file: afterwards the absolute path of the downloaded file, or what arrived "
            "of the reply when none was saved; - writes the file to standard output (required "
            "unless --output-dir is given)"),
      // curl's long name of -o.
      Hidden(Given("output", 0, "FILE", Kind::kFile, kEvery, &Options::out, "")),
      Given("output-dir", 0, "DIR", Kind::kFolder, kDownload, &Options::output_dir,
            "the folder the file goes to, instead of the folder of --out; --out is then "
            "optional"),
      Flag("fail", 'f', kPost, &Options::fail,
           "exit 22 when the server answers 400 or above, as curl --fail does, and then leave "
           "--out untouched"),
      Flag("overwrite", 0, kDownload, &Options::overwrite,
           "replace an existing file of the name the server gives (default: refuse, exit 23)"),
      // Those of every command.
      Flag("verbose", 'v', kEveryAndBefore, &Options::verbose,
           "show what is sent where, the result and its meaning, and the library's trace where "
           "its operation writes one (not for post and send), on standard error (never a "
           "password)"),
      Flag("silent", 's', kEveryAndBefore, &Options::silent, "show no progress line"),
      Flag("show-error", 'S', kEveryAndBefore, &Options::show_error,
           "accepted for curl's -sS: errors are always shown, with --silent too"),
      Seconds("max-time", 'm', &Options::max_time,
              "give up after this long in all (decimals and exponents allowed, as 1e1; 0: no "
              "limit), exit 28"),
      Seconds("connect-timeout", 0, &Options::connect_timeout,
              "give up when no connection to the server or the proxy is made within this long, "
              "exit 28"),
      {"config", 'K', "FILE", Kind::kConfig, kEveryAndBefore, 0,
       "read options from FILE, one a line, as curl -K does (\"name = value\", \"--name value\" "
       "or \"-x value\", # comments); - reads standard input"},
      // The proxy options.
      Text("proxy", 'x', "HOST[:PORT]", Kind::kText, kEveryAndBefore, &Options::proxy,
           "HTTP proxy host, and its port (default: none)"),
      port,
      Secretly(Text("proxy-user", 'U', "USER[:PASSWORD]", Kind::kText, kEveryAndBefore,
                    &Options::proxy_user,
                    "proxy user name, and its password after the first colon (default: no "
                    "authentication); without one, asked for on a terminal"),
               Secret::kUserPassword),
      Secretly(Text("proxy-password", 0, "PASSWORD", Kind::kText, kEveryAndBefore,
                    &Options::proxy_password,
                    "proxy password; ZELTOURL_PROXY_PASSWORD in the environment keeps it out of "
                    "the process list"),
               Secret::kPassword),
      Hidden({"help", 'h', nullptr, Kind::kHelp, kEveryAndBefore, 0, ""}),
      Hidden({"version", 'V', nullptr, Kind::kVersion, kBeforeCommand, 0, ""}),
  };
}

// Multipart replies are stored in text mode by the library; the others
// byte for byte.
const std::vector<Command> kCommands = {
    {"post", kPost, "post a URL-encoded string and store the reply body in a file", nullptr,
     "QelUrlPostData", RunPost, false, false, "-", false, "", ""},
    {"upload", kUpload, "upload a file with the text fields of a parameter string (multipart)",
     nullptr, "QelUrlPostDataAndFile", RunUpload, true, true, nullptr, false, "", ""},
    {"send", kSend, "send the seven-field message with an attached file (multipart)", nullptr,
     "QelUrlSendMsgAndFile", RunSend, true, false, nullptr, false,
     "the fields dest, mitt, prot, dataelez, tipoelez, tipomess and key", "upload"},
    {"download", kDownload,
     "download the file the server names into the folder of --out, and print its path",
     kDownloadNotes, "QelUrlDownloadKT", RunDownload, false, true, nullptr, true, "", ""},
};

}  // namespace

const std::vector<OptionRow>& OptionTable() {
  // Built on the first call, with initialization guarded by the language against concurrent
  // callers; afterwards the table is constant, so references and pointers to its rows stay valid.
  static const std::vector<OptionRow> table = MakeTable();
  return table;
}

// Unlike the option table, this vector is built during static initialization, so a static
// initializer in another source file must not rely on it being filled yet.
const std::vector<Command>& Commands() { return kCommands; }

// The match is exact and case-sensitive: "down" or an empty name finds nothing and gives null,
// which the caller has to check. The result points into the constant table and must not be freed.
const Command* FindCommand(const std::string& name) {
  for (const Command& command : kCommands) {
    if (name == command.name) {
      // The loop variable is a reference, so this is the address of the table's own element; with
      // a copy it would dangle on return.
      return &command;
    }
  }
  return nullptr;
}

}  // namespace zeltourl_cli
