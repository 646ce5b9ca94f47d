// QelUrlSendMsgAndFile: the fixed seven-field message and its attachment, as
// a multipart/form-data POST. The values are passed on as they are.
#include <utility>

#include "ZELTOurl.h"
#include "post/form_post.h"

using zeltourl::TransferResult;

extern "C" ZELTOURL_API TransferResult ZELTOURL_CALL QelUrlSendMsgAndFile(
    const char* sProxy, int32_t lProxyPort, const char* sProxyUser, const char* sProxyPassword,
    const char* sUrl, const char* sDest, const char* sMitt, const char* sProt,
    const char* sDataElez, const char* sTipoElez, const char* sTipoMess, const char* sKey,
    const char* sUpload, const char* sFileOut) {
  return zeltourl::CatchAll([&]() -> TransferResult {
    if (zeltourl::AnyNull({sProxy, sProxyUser, sProxyPassword, sUrl, sDest, sMitt, sProt, sDataElez,
                           sTipoElez, sTipoMess, sKey, sUpload, sFileOut})) {
      return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    zeltourl::Form form;
    form.AddText("dest", sDest);
    form.AddText("mitt", sMitt);
    form.AddText("prot", sProt);
    form.AddText("dataelez", sDataElez);
    form.AddText("tipoelez", sTipoElez);
    form.AddText("tipomess", sTipoMess);
    form.AddText("key", sKey);
    return zeltourl::PostForm({sProxy, lProxyPort, sProxyUser, sProxyPassword}, sUrl,
                              std::move(form), "upload", sUpload, sFileOut);
  });
}
