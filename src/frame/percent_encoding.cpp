/*
 * Copies libcurl's escaped text into a std::string and frees libcurl's buffer on both paths, since
 * the copy itself can throw.
 */
#include "frame/percent_encoding.h"

#include <curl/curl.h>

#include <new>

namespace zeltourl {

std::string PercentEncoded(std::string_view text) {
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) {
    throw std::bad_alloc();
  }
  try {
    std::string result(escaped);
    curl_free(escaped);
    return result;
  } catch (...) {
    curl_free(escaped);
    throw;
  }
}

}  // namespace zeltourl
