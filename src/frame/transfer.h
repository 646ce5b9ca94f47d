// One transfer of one call: the handle and everything that must live as long
// as it does or die with it. An operation reads top to bottom with it: check
// its arguments, build its body, start the transfer, set its own options,
// perform, finish.
#ifndef ZELTOURL_FRAME_TRANSFER_H
#define ZELTOURL_FRAME_TRANSFER_H

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "ZELTOurl.h"
#include "frame/form.h"
#include "frame/platform.h"
#include "frame/trace.h"
#include "shared/rules.h"

namespace zeltourl {

// 0 on success, a positive CURLcode as libcurl returned it, or kFileError.
using TransferResult = std::int32_t;
constexpr TransferResult kFileError = ZELTOURL_FILE_ERROR;

// The four leading arguments of every operation. An empty host means no
// proxy, port 0 means no port is given, an empty user means no credentials.
struct ProxySettings {
  const char* sProxy;
  std::int32_t lProxyPort;
  const char* sProxyUser;
  const char* sProxyPassword;
};

// The options that are never dropped. libcurl refusing one of them (out of
// memory, a text over its input limit, a port out of range) fails the
// transfer before anything is sent, because without it the request would go
// where, or as, the caller did not say:
//   CURLOPT_PROXY          directly, or to a proxy named by the environment
//   CURLOPT_NOPROXY        around the caller's proxy, as NO_PROXY says
//   CURLOPT_PROXYPORT      to another port of the proxy host (libcurl's 1080)
//   CURLOPT_PROXYUSERPWD   without the caller's credentials, and the proxy's
//                          refusal would come back as a reply, with 0
//   CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR
//                          in any protocol libcurl speaks: a file:// URL
//                          read locally, the caller's bytes sent to any port
//   CURLOPT_DEFAULT_PROTOCOL
//                          a URL without a scheme in a protocol guessed from
//                          its host name instead of HTTP
//   CURLOPT_READFUNCTION   an attachment read by fread from what is not a
//                          FILE
// Any other option libcurl either keeps or refuses with its own error at
// perform (a URL it refuses leaves none, and nothing is sent), and only
// running out of memory on it fails the transfer here.
constexpr CURLoption kNeverDropped[] = {
    CURLOPT_PROXY,
    CURLOPT_NOPROXY,
    CURLOPT_PROXYPORT,
    CURLOPT_PROXYUSERPWD,
    CURLOPT_PROTOCOLS_STR,
    CURLOPT_REDIR_PROTOCOLS_STR,
    CURLOPT_DEFAULT_PROTOCOL,
    CURLOPT_READFUNCTION,
};

// The response file a transfer writes to; the write callback's stream.
struct ResponseFile {
  std::FILE* stream;
  platform::StreamMode mode;
};

// libcurl's write callback: stores the received bytes in the ResponseFile
// given as stream. A short count makes libcurl stop with its write error.
std::size_t ResponseWriteCallback(char* data, std::size_t size, std::size_t count, void* stream);

// Lives on its operation's stack: the handle points into it, so it is
// neither copied nor moved.
class Transfer {
 public:
  // Takes the handle curl_easy_init gave; null means there is none, and
  // the transfer is then false.
  explicit Transfer(CURL* handle);
  // Releases the handle first, then the form, then the response stream.
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }
  CURL* handle() const { return handle_.get(); }

  // Keeps libcurl's description of a failure, for TracedErrorText.
  void KeepErrorText();
  // libcurl's description of a failure as it may be traced: every password
  // the transfer was given, inside the URL or the proxy however spelled,
  // and the proxy password as given and percent-encoded, is "***". Empty
  // when libcurl left none, in a build without the trace, or when memory
  // runs out building it.
  std::string TracedErrorText() const noexcept;

  // The URL, spoken over HTTP or HTTPS only; one without a scheme is HTTP.
  // It must outlive the transfer.
  void SetTarget(const char* url);
  // A ready URL-encoded body, posted as it stands; it must outlive the call.
  void SetBody(const char* fields);
  // A multipart body, owned from here on.
  void SetBody(Form form);

  // Creates or truncates the response file, for a reply routed by the
  // caller's own write callback. False, with nothing sent, when the file
  // can't be created.
  bool CreateResponse(const char* path, platform::StreamMode mode);
  // Creates or truncates the response file and routes the reply's body
  // into it, as CreateResponse.
  bool OpenResponse(const char* path, platform::StreamMode mode);
  // Valid for the transfer's life.
  ResponseFile& response() { return response_; }

  // Exactly the caller's proxy: an empty host means none at all, whatever
  // the environment says, and a given one is never bypassed. Its strings
  // must outlive the transfer.
  void ApplyProxy(const ProxySettings& proxy);

  // Sets an option. A refusal of one in kNeverDropped, or running out of
  // memory on any, fails the transfer with libcurl's code; the first such
  // failure is the one Perform returns.
  template <class Value>
  void Set(CURLoption option, Value value) {
    RecordRefusal(option, curl_easy_setopt(handle_.get(), option, value));
  }

  // Runs the transfer, unless setting it up failed.
  TransferResult Perform();

  // Closes the response file. Bytes still buffered reach it only here; a
  // failure to store them is a write error like any short write.
  TransferResult CloseResponse(TransferResult result);

 private:
  // The system's CA store through libcurl's hashed folder in place of its
  // bundle, where both are there.
  void ReadCaFolder();

  struct HandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };

  // Remembers the first refusal that fails the transfer.
  void RecordRefusal(CURLoption option, CURLcode code);

  // Destroyed in reverse order, after the destructor has released the
  // handle: the credentials, then the form, then the response stream.
  char error_[CURL_ERROR_SIZE] = {};
  platform::StreamOwner stream_;
  ResponseFile response_{nullptr, platform::StreamMode::kBinary};
  Form form_;
  std::string credentials_;
  const char* url_ = "";
  ProxySettings proxy_{"", 0, "", ""};
  CURLcode setup_ = CURLE_OK;
  std::unique_ptr<CURL, HandleDeleter> handle_;
};

// "user:password" for CURLOPT_PROXYUSERPWD. libcurl URL-decodes each half
// of that text, so both are percent-encoded here to reach the proxy exactly
// as given.
std::string CredentialsText(const char* user, const char* password);

// True when any of the strings is a null pointer.
bool AnyNull(std::initializer_list<const char*> strings);

// Runs an exported operation's body so that nothing escapes the C
// interface: any exception, in practice a failed allocation, becomes
// CURLE_OUT_OF_MEMORY once the body's owners have released what they held.
// The trace looks for its channel as the call starts.
template <class Body>
TransferResult CatchAll(Body body) noexcept {
  TraceFindChannel();
  try {
    return body();
  } catch (...) {
    return CURLE_OUT_OF_MEMORY;
  }
}

}  // namespace zeltourl

#endif
