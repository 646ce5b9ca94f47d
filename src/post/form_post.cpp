#include "post/form_post.h"

#include <utility>

namespace zeltourl {

TransferResult PostForm(const ProxySettings& proxy, const char* url, Form form,
                        const char* attachment, const char* response_path) {
  // Creating the response file would empty the attachment before libcurl
  // reads it, and the server would get an empty part.
  if (platform::SameFile(attachment, response_path)) {
    return kFileError;
  }
  Transfer transfer(curl_easy_init());
  if (!transfer) {
    return CURLE_FAILED_INIT;
  }
  transfer.SetTarget(url);
  transfer.SetBody(std::move(form));
  if (!transfer.OpenResponse(response_path, platform::StreamMode::kText)) {
    return kFileError;
  }
  transfer.ApplyProxy(proxy);
  // libcurl would send a directory as an empty part; a missing file it
  // reports itself, with the same code.
  const TransferResult result = platform::KindOf(attachment) == platform::FileKind::kOther
                                    ? CURLE_READ_ERROR
                                    : transfer.Perform();
  return transfer.CloseResponse(result);
}

}  // namespace zeltourl
