// Downloads in one process, for the benchmarks: COUNT times through
// QelUrlDownloadKT, or through the libcurl easy calls that curl -s -o makes
// (a new handle per download, the body to a file through stdio).
//   bench_downloads library|direct URL PARAMETERS COUNT FOLDER
// The library saves the file under the server's name in FOLDER; the direct
// side writes FOLDER/direct.bin. Prints "calls N errors E seconds S".
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ZELTOurl.h"

namespace {

std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* stream) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(stream));
}

int DirectDownload(const char* url, const char* parameters, const char* out) {
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return CURLE_FAILED_INIT;
  curl_easy_setopt(handle, CURLOPT_URL, url);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, parameters);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteBody);
  std::FILE* file = std::fopen(out, "wb");
  if (file == nullptr) {
    curl_easy_cleanup(handle);
    return -1;
  }
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, file);
  int result = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (result == CURLE_OK && status != 200) result = CURLE_HTTP_RETURNED_ERROR;
  if (std::fclose(file) != 0 && result == CURLE_OK) result = CURLE_WRITE_ERROR;
  curl_easy_cleanup(handle);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bench_downloads library|direct URL PARAMETERS COUNT FOLDER\n");
    return 2;
  }
  const bool direct = std::string(argv[1]) == "direct";
  const char* url = argv[2];
  const char* parameters = argv[3];
  const long count = std::atol(argv[4]);
  const std::string folder = argv[5];
  const std::string out = folder + (direct ? "/direct.bin" : "/out.txt");
  // The library sets libcurl up when it is loaded; the direct side does it here.
  if (direct) curl_global_init(CURL_GLOBAL_ALL);

  long errors = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    const int result = direct ? DirectDownload(url, parameters, out.c_str())
                              : QelUrlDownloadKT("", 0, "", "", url, parameters, out.c_str());
    if (result != 0) ++errors;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("calls %ld errors %ld seconds %.3f\n", count, errors, seconds);
  if (direct) curl_global_cleanup();
  return errors == 0 ? 0 : 1;
}
