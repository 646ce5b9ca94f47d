#include "frame/transfer.h"

#include <cstring>
#include <new>

#include "frame/percent_encoding.h"
#include "frame/trace.h"

namespace zeltourl {
std::string CredentialsText(const char* user, const char* password) {
  return PercentEncoded(user) + ':' + PercentEncoded(password);
}

bool AnyNull(std::initializer_list<const char*> strings) {
  for (const char* text : strings) {
    if (text == nullptr) {
      return true;
    }
  }
  return false;
}

std::size_t ResponseWriteCallback(char* data, std::size_t size, std::size_t count, void* stream) {
  auto* file = static_cast<ResponseFile*>(stream);
  if (size == 0) {
    return count;
  }
  return platform::WriteStream(file->stream, file->mode, data, size * count) / size;
}

Transfer::Transfer(CURL* handle) : handle_(handle) {}

Transfer::~Transfer() { handle_.reset(); }

void Transfer::RecordRefusal(CURLoption option, CURLcode code) {
  if (code == CURLE_OK || setup_ != CURLE_OK) {
    return;
  }
  bool never_dropped = false;
  for (const CURLoption listed : kNeverDropped) {
    never_dropped = never_dropped || listed == option;
  }
  if (never_dropped || code == CURLE_OUT_OF_MEMORY) {
    setup_ = code;
  }
}

void Transfer::KeepErrorText() { Set(CURLOPT_ERRORBUFFER, error_); }

std::string Transfer::TracedErrorText() const noexcept {
  if (!ZELTOURL_TRACE || error_[0] == '\0') {
    return {};
  }
  try {
    // libcurl cuts a longer text to the buffer, maybe inside a password.
    const bool cut_short = std::strlen(error_) + 1 >= sizeof error_;
    return ErrorTextWithoutPasswords(error_, cut_short, url_, proxy_.sProxy, proxy_.sProxyPassword);
  } catch (...) {
    // Nothing rather than a text that may hold a password.
    return {};
  }
}

void Transfer::SetTarget(const char* url) {
  url_ = url;
  Set(CURLOPT_URL, url);
  // Other schemes would read local files or send the caller's bytes to any
  // port in another protocol; and a URL without one is not guessed from
  // its host name.
  Set(CURLOPT_PROTOCOLS_STR, "http,https");
  Set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  Set(CURLOPT_DEFAULT_PROTOCOL, "http");
  if (platform::kCaFolderForBundle) {
    ReadCaFolder();
  }
}

void Transfer::ReadCaFolder() {
  // libcurl's defaults are the bundle and the hashed folder beside it, and
  // OpenSSL parses the whole bundle for every handle, which is most of a
  // small HTTPS call. The folder holds the same certificates, one a file,
  // and OpenSSL opens only the issuers a chain needs from it. Without the
  // folder, without the bundle (no CA store installed), or with a bundle
  // changed after the folder (a certificate appended by hand, which the
  // folder lacks), libcurl's defaults stay, and with them their results.
  char* bundle = nullptr;
  char* folder = nullptr;
  if (curl_easy_getinfo(handle_.get(), CURLINFO_CAINFO, &bundle) != CURLE_OK ||
      curl_easy_getinfo(handle_.get(), CURLINFO_CAPATH, &folder) != CURLE_OK || bundle == nullptr ||
      folder == nullptr || !platform::FolderHoldsBundle(folder, bundle)) {
    return;
  }
  Set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
  Set(CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
}

void Transfer::SetBody(const char* fields) { Set(CURLOPT_POSTFIELDS, fields); }

void Transfer::SetBody(Form form) {
  form_ = std::move(form);
  Set(Form::kBodyOption, form_.first());
}

bool Transfer::CreateResponse(const char* path, platform::StreamMode mode) {
  Set(CURLOPT_NOPROGRESS, 1L);
  stream_.reset(platform::OpenWriteStream(path, mode));
  if (!stream_) {
    return false;
  }
  response_ = {stream_.get(), mode};
  return true;
}

bool Transfer::OpenResponse(const char* path, platform::StreamMode mode) {
  if (!CreateResponse(path, mode)) {
    return false;
  }
  Set(CURLOPT_WRITEFUNCTION, ResponseWriteCallback);
  Set(CURLOPT_WRITEDATA, &response_);
  return true;
}

void Transfer::ApplyProxy(const ProxySettings& proxy) {
  proxy_ = proxy;
  if (proxy.sProxy[0] == '\0') {
    // Not even one named by http_proxy or ALL_PROXY.
    Set(CURLOPT_PROXY, "");
    return;
  }
  Set(CURLOPT_PROXY, ProxyHost(proxy.sProxy).c_str());
  // NO_PROXY must not send the request around the caller's proxy.
  Set(CURLOPT_NOPROXY, "");
  if (proxy.lProxyPort != 0) {
    Set(CURLOPT_PROXYPORT, static_cast<long>(proxy.lProxyPort));
  }
  if (proxy.sProxyUser[0] != '\0') {
    credentials_ = CredentialsText(proxy.sProxyUser, proxy.sProxyPassword);
    Set(CURLOPT_PROXYUSERPWD, credentials_.c_str());
  }
}

TransferResult Transfer::Perform() {
  if (setup_ != CURLE_OK) {
    return setup_;
  }
  return curl_easy_perform(handle_.get());
}

TransferResult Transfer::CloseResponse(TransferResult result) {
  if (std::fclose(stream_.release()) != 0 && result == CURLE_OK) {
    result = CURLE_WRITE_ERROR;
  }
  return result;
}

}  // namespace zeltourl
