#include "post/form_post.h"

#include <utility>

namespace zeltourl {
namespace {

// libcurl's largest upload buffer: a receiver that reads large blocks gets
// them in fewer, larger writes (a 256 MiB upload into such a receiver took
// 0.093 s against 0.116 s with libcurl's 64 KiB, for 1.4 MiB more memory).
constexpr long kUploadBuffer = 2L * 1024 * 1024;

}  // namespace

TransferResult PostForm(const ProxySettings& proxy, const char* url, Form form, const char* field,
                        const char* attachment, const char* response_path) {
  // Creating the response file would empty the attachment before it is
  // read, and the server would get an empty part.
  if (platform::SameFileFollowingLinks(attachment, response_path)) {
    return kFileError;
  }
  // Read by the handle, so declared before the transfer and released after it.
  Attachment file;
  Transfer transfer(curl_easy_init());
  if (!transfer) {
    return CURLE_FAILED_INIT;
  }
  transfer.SetTarget(url);
  if (!transfer.OpenResponse(response_path, platform::StreamMode::kText)) {
    return kFileError;
  }
  if (!file.Open(attachment)) {
    return transfer.CloseResponse(CURLE_READ_ERROR);
  }
  form.AddFile(field, attachment, file);
  transfer.SetBody(std::move(form));
  // Without it libcurl would hand the part's stream to fread.
  transfer.Set(CURLOPT_READFUNCTION, Attachment::Read);
  transfer.Set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
  transfer.ApplyProxy(proxy);
  TransferResult result = transfer.Perform();
  // libcurl reports the read callback's abort as its own code.
  if (result == CURLE_ABORTED_BY_CALLBACK && file.cut_short()) {
    result = CURLE_READ_ERROR;
  }
  return transfer.CloseResponse(result);
}

}  // namespace zeltourl
