// What the command line says on standard error: a failure's result code and
// what it concerns, hints for the mistakes a curl user makes first, and
// what --verbose shows of each request.
#ifndef ZELTOURL_TOOLS_MSGS_H
#define ZELTOURL_TOOLS_MSGS_H

#include <cstdint>
#include <string>
#include <string_view>

#include "library_rules.h"
#include "tool.h"

namespace zeltourl_cli {

// How the download asks for its file, said wherever that is the question.
extern const char kDownloadHow[];

std::string Reason(int error);

// The exit status of a result: the code itself, 1 for the library's -1.
int ExitStatus(int32_t result);

// The text with each control byte, and the backslash, written as \xNN, as
// zeltourl-server logs a request: a name the server chose or a URL's bytes
// cannot move the terminal's cursor, change its colours or end a line.
std::string Escaped(const std::string& text);

// Writes "zeltourl: TEXT" as a line of standard error, escaped.
void Tell(const std::string& text);

// Reports a failed operation, "zeltourl: COMMAND failed: result N: MEANING",
// and gives its exit status.
int Failed(const Options& options, int32_t result, const std::string& meaning);

// What a failed transfer left, which its meaning names.
struct Kept {
  std::string where;                // the file that holds what arrived; "" for none
  const ReplyHead* head = nullptr;  // the capture's reply, when it holds headers
};

// The meaning of a positive result, with the peer, the attachment or the
// reply that it concerns.
std::string Meaning(const Options& options, int32_t result, const Kept& kept = {});

// The host, and the port, that a connection went to: the proxy's when one
// is set, unless `server` asks for the server's.
std::string Peer(const Options& options, bool with_port, bool server = false);

// Why the output file could not be created, asked of the system again.
std::string CreateFailure(const std::string& shown, const std::string& path);

// Why the attachment could not be read.
std::string AttachmentFailure(const std::string& path);

// The text with the password written in it replaced by "***", where the
// library's own rule finds one (PasswordIn).
std::string WithoutPassword(std::string_view url);

// A --verbose line, "* TEXT", on standard error, escaped.
void Verbose(const Options& options, const std::string& text);

// With --verbose: what is sent where, before the call.
void DescribeRequest(const Options& options, const std::string& reply_into);

// With --verbose: the call's result and its meaning.
void DescribeResult(const Options& options, int32_t result);

}  // namespace zeltourl_cli

#endif
