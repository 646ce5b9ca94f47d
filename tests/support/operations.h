// The four exported operations in one table, for every test that holds them
// all to the same promise: a new operation enters each of those tests by
// one row here.
#ifndef ZELTOURL_TESTS_OPERATIONS_H
#define ZELTOURL_TESTS_OPERATIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "ZELTOurl.h"

namespace testing_support {

// What a call is made with; each operation takes the fields that apply.
struct CallArguments {
  std::string proxy;
  int32_t port = 0;
  std::string user;
  std::string password;
  std::string url;
  // sParameters of the post, the upload and the download; sKey of the message.
  std::string parameters = "a=1";
  // The file the multipart operations attach.
  std::string attachment;
  std::string out;
};

// What sFileOut holds after a success.
enum class Stored {
  kBody,        // the reply's body, byte for byte
  kBodyAsText,  // the reply's body with each LF as CR LF
  kSavedPath,   // the path of the body saved under the server's name
};

struct Operation {
  const char* name;
  // Sends CallArguments::attachment, which must then exist.
  bool attaches;
  Stored stored;
  // The operation's string arguments, in its order.
  std::vector<std::string> (*strings)(const CallArguments& call);
  // Calls it with those strings, a null one passed as null, and the port;
  // it allocates nothing itself.
  int32_t (*invoke)(char* const* strings, int32_t port);
};

inline const Operation kOperations[] = {
    {"QelUrlPostData", false, Stored::kBody,
     [](const CallArguments& c) {
       return std::vector<std::string>{c.proxy, c.user, c.password, c.url, c.parameters, c.out};
     },
     [](char* const* s, int32_t port) {
       return QelUrlPostData(s[0], port, s[1], s[2], s[3], s[4], s[5]);
     }},
    {"QelUrlPostDataAndFile", true, Stored::kBodyAsText,
     [](const CallArguments& c) {
       return std::vector<std::string>{c.proxy,      c.user, c.password,   c.url,
                                       c.parameters, "f",    c.attachment, c.out};
     },
     [](char* const* s, int32_t port) {
       return QelUrlPostDataAndFile(s[0], port, s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
     }},
    {"QelUrlSendMsgAndFile", true, Stored::kBodyAsText,
     [](const CallArguments& c) {
       return std::vector<std::string>{c.proxy,      c.user,       c.password, c.url, "d",
                                       "m",          "p",          "de",       "te",  "tm",
                                       c.parameters, c.attachment, c.out};
     },
     [](char* const* s, int32_t port) {
       return QelUrlSendMsgAndFile(s[0], port, s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9],
                                   s[10], s[11], s[12]);
     }},
    {"QelUrlDownloadKT", false, Stored::kSavedPath,
     [](const CallArguments& c) {
       return std::vector<std::string>{c.proxy, c.user, c.password, c.url, c.parameters, c.out};
     },
     [](char* const* s, int32_t port) {
       return QelUrlDownloadKT(s[0], port, s[1], s[2], s[3], s[4], s[5]);
     }},
};

// Writable pointers into strings, as the upload's sParameters must be.
inline std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) {
    pointers.push_back(text.data());
  }
  return pointers;
}

// Calls the operation with the arguments.
inline int32_t Call(const Operation& operation, const CallArguments& call) {
  std::vector<std::string> strings = operation.strings(call);
  return operation.invoke(Pointers(strings).data(), call.port);
}

}  // namespace testing_support

#endif
