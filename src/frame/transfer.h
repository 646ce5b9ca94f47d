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

#include "frame/form.h"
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

// The response file a transfer writes to; the write callback's stream.
struct ResponseFile {
  std::FILE* stream;
  platform::StreamMode mode;
};

// libcurl's write callback: stores the received bytes in the ResponseFile
// given as stream. A short count makes libcurl stop with its write error.
std::size_t ResponseWriteCallback(char* data, std::size_t size, std::size_t count, void* stream);

class Transfer {
 public:
  // Takes the handle curl_easy_init gave; null means there is none, and
  // the transfer is then false.
  explicit Transfer(CURL* handle);
  // Releases the handle first, then the form, then the response stream.
  ~Transfer();
  Transfer(Transfer&&) noexcept = default;
  Transfer& operator=(Transfer&&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }
  CURL* handle() const { return handle_.get(); }

  // libcurl's description of a failure goes into error_text().
  void KeepErrorText();
  void ClearErrorText() { held_->error[0] = '\0'; }
  const char* error_text() const { return held_->error; }

  // The URL, spoken over HTTP or HTTPS only; one without a scheme is HTTP.
  void SetTarget(const char* url);
  // A ready URL-encoded body, posted as it stands; it must outlive the call.
  void SetBody(const char* fields);
  // A multipart body, owned from here on.
  void SetBody(Form form);

  // Creates or truncates the response file and routes the reply into it.
  // False, with nothing sent, when the file can't be created.
  bool OpenResponse(const char* path, platform::StreamMode mode);
  ResponseFile& response() { return held_->response; }

  // Exactly the caller's proxy: an empty host means none at all, whatever
  // the environment says, and a given one is never bypassed.
  void ApplyProxy(const ProxySettings& proxy);

  // Sets an option whose failure matters: running out of memory there would
  // quietly drop a setting such as the proxy or the allowed protocols, so it
  // fails the transfer instead. Other refusals are libcurl's to report.
  template <class Value>
  void Set(CURLoption option, Value value) {
    if (curl_easy_setopt(handle_.get(), option, value) == CURLE_OUT_OF_MEMORY) {
      setup_ = CURLE_OUT_OF_MEMORY;
    }
  }

  // Sets an option the transfer must not run without: the allowed
  // protocols, or the caller's own proxy. Any refusal fails the transfer.
  template <class Value>
  void Require(CURLoption option, Value value) {
    const CURLcode code = curl_easy_setopt(handle_.get(), option, value);
    if (code != CURLE_OK && setup_ == CURLE_OK) {
      setup_ = code;
    }
  }

  // Runs the transfer, unless setting it up failed.
  TransferResult Perform();

  // Closes the response file. Bytes still buffered reach it only here; a
  // failure to store them is a write error like any short write.
  TransferResult CloseResponse(TransferResult result);

 private:
  struct HandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };
  // What the handle points into; held apart so that moving the transfer
  // leaves those pointers valid.
  struct Held {
    char error[CURL_ERROR_SIZE] = {};
    platform::StreamOwner stream;
    ResponseFile response{nullptr, platform::StreamMode::kBinary};
    Form form;
    std::string credentials;
  };

  std::unique_ptr<CURL, HandleDeleter> handle_;
  std::unique_ptr<Held> held_;
  CURLcode setup_ = CURLE_OK;
};

// "user:password" for CURLOPT_PROXYUSERPWD. libcurl URL-decodes each half
// of that text, so both are percent-encoded here to reach the proxy exactly
// as given.
std::string CredentialsText(const char* user, const char* password);

// The proxy host as libcurl needs it: a bare IPv6 address, with no scheme
// and no brackets, is put in brackets.
std::string ProxyHost(std::string_view host);

// True when any of the strings is a null pointer.
bool AnyNull(std::initializer_list<const char*> strings);

// Runs an exported operation's body so that nothing escapes the C
// interface: any exception, in practice a failed allocation, becomes
// CURLE_OUT_OF_MEMORY once the body's owners have released what they held.
template <class Body>
TransferResult CatchAll(Body body) noexcept {
  try {
    return body();
  } catch (...) {
    return CURLE_OUT_OF_MEMORY;
  }
}

}  // namespace zeltourl

#endif
