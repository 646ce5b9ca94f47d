// QelUrlPostData: a ready URL-encoded string posted as it is, the reply body
// stored byte for byte.
#include "ZELTOurl.h"
#include "frame/transfer.h"

using zeltourl::TransferResult;

extern "C" ZELTOURL_API TransferResult ZELTOURL_CALL QelUrlPostData(
    const char* sProxy, int32_t lProxyPort, const char* sProxyUser, const char* sProxyPassword,
    const char* sUrl, const char* sParameters, const char* sFileOut) {
  if (zeltourl::AnyNull({sProxy, sProxyUser, sProxyPassword, sUrl, sParameters, sFileOut})) {
    return CURLE_BAD_FUNCTION_ARGUMENT;
  }
  return zeltourl::RunTransfer({{sProxy, lProxyPort, sProxyUser, sProxyPassword},
                                sUrl,
                                sParameters,
                                sFileOut,
                                zeltourl::platform::StreamMode::kBinary});
}
