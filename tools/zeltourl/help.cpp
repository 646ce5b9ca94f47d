/*
 * Writes the tool's help and version texts, with the commands and options taken from the same
 * tables the parser reads. The general usage and a command's help each end in the same list of
 * exit statuses, and go to the stream the caller picks: standard output when help was asked for,
 * standard error when the parser finds no command. Option rows and a command's notes pass through
 * one word wrapper, which has to be told the column where its text begins. Write errors are not
 * checked.
 */
#include "help.h"

#include <curl/curl.h>

#include <cstdio>
#include <string>

namespace zeltourl_cli {
namespace {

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
    // The 1 is the space before the word: at column 95 a word of 4 bytes ends at 100 and stays,
    // one of 5 moves down. The first word of a line never breaks, so a word wider than the line is
    // printed whole.
    if (!first && column + 1 + length > kWidth) {
      std::fprintf(to, "\n%*s", static_cast<int>(indent), "");
      column = indent;
      // The indent already separates the word, so no space goes before it.
      first = true;
    }
    std::fprintf(to, "%s%.*s", first ? "" : " ", static_cast<int>(length), text.c_str() + at);
    column += (first ? 0 : 1) + length;
    first = false;
    // After the last word this is one past the size, which ends the loop.
    at = end + 1;
  }
  std::fputc('\n', to);
}

// The rows of the command's help, or of the overview's options before any
// command: its own first, then those of every command, in the table's order.
void PrintOptions(std::FILE* to, const Command* command) {
  constexpr int kLeft = 32;
  for (const OptionRow& row : OptionTable()) {
    // The same test as the parser's TakenFor, so the help lists no option that the command would
    // refuse.
    const unsigned bit = command != nullptr ? command->bit : kBeforeCommand;
    if (!row.listed || (row.commands & bit) == 0) {
      continue;
    }
    // Four spaces stand in for "-x, ", which keeps the long names in line.
    std::string left =
        row.short_name != 0 ? std::string("-") + row.short_name + ", --" : std::string("    --");
    left += row.name;
    if (row.value_name != nullptr) {
      left += std::string(" ") + row.value_name;
    }
    std::fprintf(to, "  %-*s ", kLeft, left.c_str());
    // Two spaces, the padded 32 and one more space make column 35, where the help text starts and
    // its further lines are indented.
    PrintWrapped(to, std::string(row.help) + ((row.required & bit) != 0 ? " (required)" : ""),
                 kLeft + 3, kLeft + 3);
  }
}

// The text is itself the format, so a percent sign added to it must be doubled.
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

void PrintUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: zeltourl [OPTIONS] COMMAND [OPTIONS] [URL]\n"
               "       zeltourl COMMAND --help\n"
               "       zeltourl help [COMMAND]\n"
               "       zeltourl --version | -V\n\n"
               "Options take their value as --name VALUE or --name=VALUE, and short ones as\n"
               "-x VALUE or -xVALUE; short flags may be grouped (-fsv). The options that every\n"
               "command takes (--verbose, --silent, the time limits and the proxy options) may\n"
               "also come before the command. As with curl, a long option may be shortened to a\n"
               "prefix that fits it alone (--verb), --no-NAME turns a flag off again, and\n"
               "-K FILE (--config) reads more options from a file, - from standard input.\n\n"
               "commands:\n");
  for (const Command& command : Commands()) {
    std::fprintf(to, "  %-8s %s\n", command.name, command.summary);
  }
  PrintExitStatus(to);
}

void PrintCommandHelp(std::FILE* to, const Command& command) {
  std::fprintf(to, "usage: zeltourl %s [OPTIONS] [URL]\n\n%s\n\n", command.name, command.summary);
  if (command.notes != nullptr) {
    // The wrapper ends its own line; the newline after it leaves a blank one before the options.
    PrintWrapped(to, command.notes, 0, 0);
    std::fputc('\n', to);
  }
  std::fprintf(to, "options:\n");
  PrintOptions(to, &command);
  PrintExitStatus(to);
}

void PrintVersion() {
  // The library's code is built into the program.
  std::printf("zeltourl %s\nlibrary: built in\nlibcurl: %s\n", ZELTOURL_VERSION, curl_version());
}

}  // namespace zeltourl_cli
