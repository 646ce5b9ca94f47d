// What the server answers to each request.
#ifndef ZELTOURL_SERVER_HANDLERS_H
#define ZELTOURL_SERVER_HANDLERS_H

#include <httplib.h>

#include <filesystem>
#include <string>

#include "inbox.h"

namespace zeltourl_server {

// `text` with every control byte and the backslash written as \xNN, and with
// `blank`, the space too: a name so written cannot end a line of a log or a
// receipt, nor, with its spaces, pass for more words of it.
std::string Escaped(const std::string& text, bool blank);

// Any POST: a multipart one is stored and receipted, one to /download
// serves the file it names from `root`, any other is echoed.
void Post(const std::filesystem::path& root, Inbox& inbox, const httplib::Request& request,
          httplib::Response& response, const httplib::ContentReader& reader);

// Answers GET, HEAD, PUT, DELETE, PATCH and OPTIONS with 405, before any
// body they carry would be read; leaves every other method to the routes.
httplib::Server::HandlerResponse NotAllowed(const httplib::Request& request,
                                            httplib::Response& response);

// Closes the connection after an answer that leaves the request stream in
// doubt, and says so in the answer.
void CloseWhenInDoubt(const httplib::Request& request, httplib::Response& response);

}  // namespace zeltourl_server

#endif
