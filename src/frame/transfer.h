// The frame that every operation's one transfer runs through: handle, target,
// request body, response file, proxy settings, perform, release. The
// operations differ only in their body, their file mode and the steps they
// add around the transfer (TransferSteps).
#ifndef ZELTOURL_FRAME_TRANSFER_H
#define ZELTOURL_FRAME_TRANSFER_H

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "frame/platform.h"

namespace zeltourl {

// 0 on success, a positive CURLcode as libcurl returned it, or kFileError.
using TransferResult = std::int32_t;
constexpr TransferResult kFileError = -1;

// The four leading arguments of every operation. An empty host means no
// proxy, port 0 means no port is given, an empty user means no credentials.
struct ProxySettings {
  const char* sProxy;
  std::int32_t lProxyPort;
  const char* sProxyUser;
  const char* sProxyPassword;
};

struct Transfer {
  ProxySettings proxy;
  const char* url;
  // The request body, a ready URL-encoded string; null when the operation's
  // steps set a body of their own (SetBody).
  const char* fields;
  const char* response_path;
  platform::StreamMode mode;
};

// What an operation adds to the frame, at fixed points of its order.
class TransferSteps {
 public:
  virtual ~TransferSteps() = default;
  // Right after the handle is created, before the target is set.
  virtual void BeforeTarget(CURL* /*handle*/) {}
  // In place of the URL-encoded body, when Transfer::fields is null.
  virtual void SetBody(CURL* /*handle*/) {}
  // After the proxy settings, just before the transfer runs.
  virtual void BeforePerform(CURL* /*handle*/) {}
  // After the transfer, while the response file is still open.
  virtual void AfterPerform(CURL* /*handle*/, TransferResult /*result*/) {}
  // After the response file is closed, before the handle is released.
  virtual TransferResult AfterClose(CURL* /*handle*/, TransferResult result) { return result; }
};

using HandleFactory = CURL* (*)();

// The steps of an operation that adds none.
TransferSteps& NoSteps();

// Runs one transfer. Without a handle the result is CURLE_FAILED_INIT and no
// file is touched; when the response file can't be created it is kFileError
// and nothing is sent; a reply that can't be stored in full gives
// CURLE_WRITE_ERROR. Everything acquired here is released before it returns.
TransferResult RunTransfer(const Transfer& transfer, TransferSteps& steps = NoSteps(),
                           HandleFactory create_handle = curl_easy_init);

// The response file a transfer writes to; the write callback's stream.
struct ResponseFile {
  std::FILE* stream;
  platform::StreamMode mode;
};

// libcurl's write callback: stores the received bytes in the ResponseFile
// given as stream. A short count makes libcurl stop with its write error.
std::size_t ResponseWriteCallback(char* data, std::size_t size, std::size_t count, void* stream);

// "user:password" for CURLOPT_PROXYUSERPWD. libcurl URL-decodes each half
// of that text, so both are percent-encoded here to reach the proxy exactly
// as given. Empty when encoding fails for want of memory.
std::string CredentialsText(const char* user, const char* password);

// True when any of the strings is a null pointer.
bool AnyNull(std::initializer_list<const char*> strings);

}  // namespace zeltourl

#endif
