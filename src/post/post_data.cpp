// QelUrlPostData: a ready URL-encoded string posted as it is, the reply body
// stored byte for byte.
#include "ZELTOurl.h"
#include "frame/transfer.h"

using zeltourl::TransferResult;

extern "C" ZELTOURL_API TransferResult ZELTOURL_CALL QelUrlPostData(
    const char* sProxy, int32_t lProxyPort, const char* sProxyUser, const char* sProxyPassword,
    const char* sUrl, const char* sParameters, const char* sFileOut) {
  return zeltourl::CatchAll([&]() -> TransferResult {
    if (zeltourl::AnyNull({sProxy, sProxyUser, sProxyPassword, sUrl, sParameters, sFileOut})) {
      return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    zeltourl::Transfer transfer(curl_easy_init());
    if (!transfer) {
      return CURLE_FAILED_INIT;
    }
    transfer.SetTarget(sUrl);
    transfer.SetBody(sParameters);
    if (!transfer.OpenResponse(sFileOut, zeltourl::platform::StreamMode::kBinary)) {
      return zeltourl::kFileError;
    }
    transfer.ApplyProxy({sProxy, lProxyPort, sProxyUser, sProxyPassword});
    return transfer.CloseResponse(transfer.Perform());
  });
}
