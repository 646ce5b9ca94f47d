// Text percent-encoded as libcurl encodes it.
#ifndef ZELTOURL_FRAME_PERCENT_ENCODING_H
#define ZELTOURL_FRAME_PERCENT_ENCODING_H

#include <string>
#include <string_view>

namespace zeltourl {

// Every byte but ASCII letters, digits and "-._~" as %XX, by
// curl_easy_escape. Throws std::bad_alloc when memory runs out.
std::string PercentEncoded(std::string_view text);

}  // namespace zeltourl

#endif
