// QelUrlDownloadKT: posts the parameters, captures the whole reply (headers
// then body) in sFileOut and, for an HTTP 200, unpacks it into the file the
// server names, in the folder of sFileOut.
#include <string>

#include "ZELTOurl.h"
#include "download/unpack.h"
#include "frame/platform.h"
#include "frame/trace.h"
#include "frame/transfer.h"

using zeltourl::TransferResult;

namespace zeltourl {
namespace {

class DownloadSteps : public TransferSteps {
 public:
  DownloadSteps(const char* url, const char* file_out, const std::string& working_dir)
      : url_(url), file_out_(file_out), working_dir_(working_dir) {}

  void BeforeTarget(CURL* handle) override {
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_);
  }

  void BeforePerform(CURL* handle) override {
    error_[0] = '\0';
    curl_easy_setopt(handle, CURLOPT_HEADER, 1L);
  }

  void AfterPerform(CURL* handle, TransferResult result) override {
    if (result != CURLE_OK) {
      TraceReport("QelUrlDownloadKT: %s: %s\n\n", url_,
                  error_[0] != '\0' ? error_ : "Unknown Error");
    } else {
      TraceStatistics(handle);
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status_);
    curl_easy_getinfo(handle, CURLINFO_HEADER_SIZE, &header_size_);
  }

  TransferResult AfterClose(CURL* /*handle*/, TransferResult result) override {
    if (status_ != 200) {
      return result;
    }
    // Unpacked whatever the transfer's result: a body cut short is saved
    // as far as it came, and the transfer's code says so.
    const bool unpacked = UnpackResponse(
        file_out_, working_dir_, static_cast<std::uint64_t>(header_size_ > 0 ? header_size_ : 0));
    return unpacked ? result : kFileError;
  }

 private:
  static void TraceStatistics(CURL* handle) {
    double total_time = 0;
    long status = 0;
    double length = 0;
    double speed = 0;
    const char* content_type = nullptr;
    long header_size = 0;
    curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME, &total_time);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    CURL_IGNORE_DEPRECATION(curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &length);
                            curl_easy_getinfo(handle, CURLINFO_SPEED_DOWNLOAD, &speed);)
    curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &content_type);
    curl_easy_getinfo(handle, CURLINFO_HEADER_SIZE, &header_size);
    TraceReport("QelUrlDownloadKT: tempo totale: %0.3fs\n", total_time);
    TraceReport("QelUrlDownloadKT: codice di ritorno: %ld\n", status);
    TraceReport("QelUrlDownloadKT: dimensione: %.0f\n", length);
    TraceReport("QelUrlDownloadKT: velocit%s: %.0f\n", platform::kAGrave, speed);
    TraceReport("QelUrlDownloadKT: content type: %s\n",
                content_type != nullptr ? content_type : "(null)");
    TraceReport("QelUrlDownloadKT: header size: %ld\n", header_size);
  }

  const char* url_;
  const char* file_out_;
  const std::string& working_dir_;
  char error_[CURL_ERROR_SIZE] = {};
  long status_ = 0;
  long header_size_ = 0;
};

}  // namespace
}  // namespace zeltourl

extern "C" ZELTOURL_API TransferResult ZELTOURL_CALL QelUrlDownloadKT(
    const char* sProxy, int32_t lProxyPort, const char* sProxyUser, const char* sProxyPassword,
    const char* sUrl, const char* sParameters, const char* sFileOut) {
  if (zeltourl::AnyNull({sProxy, sProxyUser, sProxyPassword, sUrl, sParameters, sFileOut})) {
    return CURLE_BAD_FUNCTION_ARGUMENT;
  }
  const std::string WorkingDir = zeltourl::platform::WorkingDir(sFileOut);
  zeltourl::TraceReport("QelUrlDownloadKT: URL :: %s\n", sUrl);
  zeltourl::TraceReport("QelUrlDownloadKT: Parameters :: %s\n", sParameters);
  zeltourl::TraceReport("QelUrlDownloadKT: FileOut :: %s\n", sFileOut);
  zeltourl::TraceReport("QelUrlDownloadKT: WorkingDir :: %s\n", WorkingDir.c_str());
  zeltourl::TraceReport("QelUrlDownloadKT: Proxy :: %s:%d\n", sProxy, static_cast<int>(lProxyPort));
  // The password is never traced.
  zeltourl::TraceReport("QelUrlDownloadKT: ProxyUser :: %s\n", sProxyUser);

  zeltourl::DownloadSteps steps(sUrl, sFileOut, WorkingDir);
  const zeltourl::Transfer transfer{
      {sProxy, lProxyPort, sProxyUser, sProxyPassword}, sUrl, sParameters, sFileOut,
      zeltourl::platform::StreamMode::kBinary,
  };
  return zeltourl::RunTransfer(transfer, steps);
}
