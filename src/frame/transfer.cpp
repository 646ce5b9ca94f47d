#include "frame/transfer.h"

#include <memory>

namespace zeltourl {
namespace {

struct HandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using HandleOwner = std::unique_ptr<CURL, HandleDeleter>;

struct StreamDeleter {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using StreamOwner = std::unique_ptr<std::FILE, StreamDeleter>;

std::string Escaped(const char* text) {
  std::string result;
  if (char* escaped = curl_easy_escape(nullptr, text, 0)) {
    result = escaped;
    curl_free(escaped);
  }
  return result;
}

// Sets the proxy, its port and its credentials as far as they are given.
// Fails only when the credentials can't be built.
CURLcode ApplyProxySettings(CURL* handle, const ProxySettings& proxy, std::string& credentials) {
  if (proxy.sProxy[0] == '\0') {
    return CURLE_OK;
  }
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy.sProxy);
  if (proxy.lProxyPort != 0) {
    curl_easy_setopt(handle, CURLOPT_PROXYPORT, static_cast<long>(proxy.lProxyPort));
  }
  if (proxy.sProxyUser[0] != '\0') {
    credentials = CredentialsText(proxy.sProxyUser, proxy.sProxyPassword);
    if (credentials.empty()) {
      return CURLE_OUT_OF_MEMORY;
    }
    curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, credentials.c_str());
  }
  return CURLE_OK;
}

}  // namespace

std::string CredentialsText(const char* user, const char* password) {
  const std::string escaped_user = Escaped(user);
  const std::string escaped_password = Escaped(password);
  if ((escaped_user.empty() && user[0] != '\0') ||
      (escaped_password.empty() && password[0] != '\0')) {
    return {};
  }
  return escaped_user + ':' + escaped_password;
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

TransferSteps& NoSteps() {
  // Stateless, so one instance serves every thread.
  static TransferSteps none;
  return none;
}

TransferResult RunTransfer(const Transfer& transfer, TransferSteps& steps,
                           HandleFactory create_handle) {
  // Declared before the handle so that it outlives it.
  std::string credentials;
  HandleOwner handle(create_handle());
  if (!handle) {
    return CURLE_FAILED_INIT;
  }
  CURL* const curl = handle.get();
  steps.BeforeTarget(curl);
  curl_easy_setopt(curl, CURLOPT_URL, transfer.url);
  if (transfer.fields != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, transfer.fields);
  } else {
    steps.SetBody(curl);
  }
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ResponseWriteCallback);

  StreamOwner stream(platform::OpenWriteStream(transfer.response_path, transfer.mode));
  if (!stream) {
    return kFileError;
  }
  ResponseFile response{stream.get(), transfer.mode};
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);

  TransferResult result = ApplyProxySettings(curl, transfer.proxy, credentials);
  if (result == CURLE_OK) {
    steps.BeforePerform(curl);
    result = curl_easy_perform(curl);
    steps.AfterPerform(curl, result);
  }
  // Buffered bytes reach the file only here; losing them is a write error
  // like any short write during the transfer.
  if (std::fclose(stream.release()) != 0 && result == CURLE_OK) {
    result = CURLE_WRITE_ERROR;
  }
  return steps.AfterClose(curl, result);
}

}  // namespace zeltourl
