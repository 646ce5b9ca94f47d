// QelUrlDownloadKT: posts the parameters and, for an HTTP 200 that names its
// file, saves the body under that name in the folder of sFileOut, which then
// holds the saved file's path. Every other reply stays captured in sFileOut,
// headers then body.
#include <string>

#include "ZELTOurl.h"
#include "download/end_state.h"
#include "download/reply_route.h"
#include "frame/platform.h"
#include "frame/trace.h"
#include "frame/transfer.h"

using zeltourl::TransferResult;

namespace zeltourl {
namespace {

// Runs after a successful transfer, while the handle still exists: content_type points into memory
// that libcurl owns and must not be freed here. The starting values are what gets traced if a
// query fails.
void TraceStatistics(CURL* handle, long status) {
  double total_time = 0;
  double length = 0;
  double speed = 0;
  const char* content_type = nullptr;
  long header_size = 0;
  curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME, &total_time);
  // Both values are doubles, hence the %.0f below. libcurl gives a length of -1 when the server
  // did not state one.
  CURL_IGNORE_DEPRECATION(curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &length);
                          curl_easy_getinfo(handle, CURLINFO_SPEED_DOWNLOAD, &speed);)
  curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &content_type);
  curl_easy_getinfo(handle, CURLINFO_HEADER_SIZE, &header_size);
  TraceReport("QelUrlDownloadKT: tempo totale: %0.3fs\n", total_time);
  TraceReport("QelUrlDownloadKT: codice di ritorno: %ld\n", status);
  TraceReport("QelUrlDownloadKT: dimensione: %.0f\n", length);
  TraceReport("QelUrlDownloadKT: velocit%s: %.0f\n", platform::kAGrave, speed);
  // The pointer stays null when the reply had no Content-Type header, and null must not reach %s.
  TraceReport("QelUrlDownloadKT: content type: %s\n",
              content_type != nullptr ? content_type : "(null)");
  TraceReport("QelUrlDownloadKT: header size: %ld\n", header_size);
}

}  // namespace
}  // namespace zeltourl

// Captures the reply in sFileOut, lets ReplyRoute follow it during the transfer, then closes the
// files and leaves their final arrangement to SettleDownload. Results from libcurl and kFileError
// share one return value.
extern "C" ZELTOURL_API TransferResult ZELTOURL_CALL QelUrlDownloadKT(
    const char* sProxy, int32_t lProxyPort, const char* sProxyUser, const char* sProxyPassword,
    const char* sUrl, const char* sParameters, const char* sFileOut) {
  using namespace zeltourl;
  return CatchAll([&]() -> TransferResult {
    // Comes before everything else, since building a std::string from a null pointer is undefined.
    if (AnyNull({sProxy, sProxyUser, sProxyPassword, sUrl, sParameters, sFileOut})) {
      return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    const std::string WorkingDir = platform::WorkingDir(sFileOut);
    // This masked copy is for the trace, both here and in the failure line below; the transfer
    // itself gets sUrl unchanged.
    const std::string url = WithoutPassword(sUrl);
    TraceReport("QelUrlDownloadKT: URL :: %s\n", url.c_str());
    TraceReport("QelUrlDownloadKT: Parameters :: %s\n", sParameters);
    TraceReport("QelUrlDownloadKT: FileOut :: %s\n", sFileOut);
    TraceReport("QelUrlDownloadKT: WorkingDir :: %s\n", WorkingDir.c_str());
    TraceReport("QelUrlDownloadKT: Proxy :: %s:%d\n", WithoutPassword(sProxy).c_str(),
                static_cast<int>(lProxyPort));
    // The password is never traced.
    TraceReport("QelUrlDownloadKT: ProxyUser :: %s\n", sProxyUser);

    Transfer transfer(curl_easy_init());
    if (!transfer) {
      return CURLE_FAILED_INIT;
    }
    transfer.KeepErrorText();
    transfer.SetTarget(sUrl);
    transfer.SetBody(sParameters);
    // Binary mode keeps the file's bytes equal to those received, so that the header byte count
    // given to UnpackResponse is also the body's offset in the file.
    if (!transfer.CreateResponse(sFileOut, platform::StreamMode::kBinary)) {
      return kFileError;
    }
    transfer.ApplyProxy({sProxy, lProxyPort, sProxyUser, sProxyPassword});
    // Built after the response file exists and before Perform, because its status and header
    // counts come from the reply as it arrives.
    ReplyRoute reply(sFileOut, WorkingDir, transfer);
    TransferResult result = reply.WithOutOfMemoryTold(transfer.Perform());
    const long status = reply.status();

    if (result != CURLE_OK) {
      const std::string error = transfer.TracedErrorText();
      TraceReport("QelUrlDownloadKT: %s: %s\n\n", url.c_str(),
                  error.empty() ? "Unknown Error" : error.c_str());
    } else {
      TraceStatistics(transfer.handle(), status);
    }
    // The body is closed first, then the capture, and the result passes through both.
    // SettleDownload works on the files by path and needs them closed.
    result = transfer.CloseResponse(reply.CloseBody(result));
    // A 404 that transferred well returns 0 and stays captured in sFileOut; a complete 200 without
    // a usable name returns -1.
    return SettleDownload(reply, result, status);
  });
}
