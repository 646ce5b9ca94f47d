// QelUrlPostDataAndFile: one text part for each name=value pair of a
// parameter string, then the file, as a multipart/form-data POST.
#include <string>
#include <utility>

#include "ZELTOurl.h"
#include "frame/trace.h"
#include "post/form_post.h"
#include "post/parameter_split.h"

using zeltourl::TransferResult;

extern "C" ZELTOURL_API TransferResult ZELTOURL_CALL
QelUrlPostDataAndFile(const char* sProxy, int32_t lProxyPort, const char* sProxyUser,
                      const char* sProxyPassword, const char* sUrl, char* sParameters,
                      const char* sFileName, const char* sFilePath, const char* sFileOut) {
  return zeltourl::CatchAll([&]() -> TransferResult {
    if (zeltourl::AnyNull({sProxy, sProxyUser, sProxyPassword, sUrl, sParameters, sFileName,
                           sFilePath, sFileOut})) {
      return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    zeltourl::TraceReport("QelUrlPostDataAndFile: sUrl: %s",
                          zeltourl::WithoutPassword(sUrl).c_str());
    zeltourl::TraceReport("QelUrlPostDataAndFile: sParameters: %s", sParameters);
    zeltourl::TraceReport("QelUrlPostDataAndFile: sFileName: %s sFilePath: %s", sFileName,
                          sFilePath);

    zeltourl::Form form;
    // Reused for every pair; libcurl copies them into the form.
    std::string sParam;
    std::string sValue;
    zeltourl::SplitParameters(sParameters, [&](const zeltourl::ParameterPair& pair) {
      sParam.assign(pair.name);
      sValue.assign(pair.value);
      zeltourl::TraceReport("QelUrlPostDataAndFile: curl_formadd: sParam %s sValue: %s",
                            sParam.c_str(), sValue.c_str());
      form.AddText(sParam.c_str(), sValue.c_str());
    });
    return zeltourl::PostForm({sProxy, lProxyPort, sProxyUser, sProxyPassword}, sUrl,
                              std::move(form), sFileName, sFilePath, sFileOut);
  });
}
