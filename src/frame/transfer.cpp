#include "frame/transfer.h"

#include <new>

namespace zeltourl {
namespace {

std::string Escaped(const char* text) {
  char* escaped = curl_easy_escape(nullptr, text, 0);
  if (escaped == nullptr) {
    throw std::bad_alloc();
  }
  std::string result;
  try {
    result = escaped;
  } catch (...) {
    curl_free(escaped);
    throw;
  }
  curl_free(escaped);
  return result;
}

}  // namespace

std::string CredentialsText(const char* user, const char* password) {
  return Escaped(user) + ':' + Escaped(password);
}

std::string ProxyHost(std::string_view host) {
  const bool bare =
      host.find("://") == std::string_view::npos && host.find('[') == std::string_view::npos;
  const std::size_t first = host.find(':');
  const bool two_colons =
      first != std::string_view::npos && host.find(':', first + 1) != std::string_view::npos;
  if (bare && two_colons) {
    return "[" + std::string(host) + "]";
  }
  return std::string(host);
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

Transfer::Transfer(CURL* handle) : handle_(handle) {
  if (handle_) {
    held_ = std::make_unique<Held>();
  }
}

Transfer::~Transfer() { handle_.reset(); }

void Transfer::KeepErrorText() { Set(CURLOPT_ERRORBUFFER, held_->error); }

void Transfer::SetTarget(const char* url) {
  Set(CURLOPT_URL, url);
  // Other schemes would read local files or send the caller's bytes to any
  // port in another protocol; and a URL without one is not guessed from
  // its host name.
  Require(CURLOPT_PROTOCOLS_STR, "http,https");
  Require(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  Require(CURLOPT_DEFAULT_PROTOCOL, "http");
}

void Transfer::SetBody(const char* fields) { Set(CURLOPT_POSTFIELDS, fields); }

void Transfer::SetBody(Form form) {
  held_->form = std::move(form);
  held_->form.Attach(handle_.get());
}

bool Transfer::OpenResponse(const char* path, platform::StreamMode mode) {
  Set(CURLOPT_NOPROGRESS, 1L);
  Set(CURLOPT_WRITEFUNCTION, ResponseWriteCallback);
  held_->stream.reset(platform::OpenWriteStream(path, mode));
  if (!held_->stream) {
    return false;
  }
  held_->response = {held_->stream.get(), mode};
  Set(CURLOPT_WRITEDATA, &held_->response);
  return true;
}

void Transfer::ApplyProxy(const ProxySettings& proxy) {
  if (proxy.sProxy[0] == '\0') {
    // Not even one named by http_proxy or ALL_PROXY.
    Require(CURLOPT_PROXY, "");
    return;
  }
  Set(CURLOPT_PROXY, ProxyHost(proxy.sProxy).c_str());
  // NO_PROXY must not send the request around the caller's proxy.
  Require(CURLOPT_NOPROXY, "");
  if (proxy.lProxyPort != 0) {
    Set(CURLOPT_PROXYPORT, static_cast<long>(proxy.lProxyPort));
  }
  if (proxy.sProxyUser[0] != '\0') {
    held_->credentials = CredentialsText(proxy.sProxyUser, proxy.sProxyPassword);
    Set(CURLOPT_PROXYUSERPWD, held_->credentials.c_str());
  }
}

TransferResult Transfer::Perform() {
  if (setup_ != CURLE_OK) {
    return setup_;
  }
  return curl_easy_perform(handle_.get());
}

TransferResult Transfer::CloseResponse(TransferResult result) {
  if (std::fclose(held_->stream.release()) != 0 && result == CURLE_OK) {
    result = CURLE_WRITE_ERROR;
  }
  return result;
}

}  // namespace zeltourl
