// What the server answers to each request.
#ifndef ZELTOURL_SERVER_HANDLERS_H
#define ZELTOURL_SERVER_HANDLERS_H

#include <filesystem>
#include <string>

#include "http.h"
#include "inbox.h"

namespace zeltourl_server {

// `text` with every control byte and the backslash written as \xNN, and with
// `blank`, the space too: a name so written cannot end a line of a log or a
// receipt, nor, with its spaces, pass for more words of it.
std::string Escaped(const std::string& text, bool blank);

// A POST: a multipart one is stored and receipted, one to /download serves
// the file it names from `root`, any other is echoed. Any other method is
// answered 405 at once, its body unread.
Answer Handle(const std::filesystem::path& root, Inbox& inbox, const Request& request, Body& body);

}  // namespace zeltourl_server

#endif
