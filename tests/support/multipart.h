// Expected multipart/form-data bodies, written with the fixed boundary
// "BOUNDARY", and received ones normalised to it.
#ifndef ZELTOURL_TESTS_MULTIPART_H
#define ZELTOURL_TESTS_MULTIPART_H

#include <string>

#include "support/test_server.h"

namespace testing_support {

inline std::string TextPart(const std::string& name, const std::string& contents) {
  return "--BOUNDARY\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + contents +
         "\r\n";
}

inline std::string FilePart(const std::string& name, const std::string& file_name,
                            const std::string& type, const std::string& bytes) {
  return "--BOUNDARY\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" +
         file_name + "\"\r\nContent-Type: " + type + "\r\n\r\n" + bytes + "\r\n";
}

inline std::string MultipartBody(const std::string& parts) { return parts + "--BOUNDARY--\r\n"; }

// The request body with its boundary, taken from the Content-Type header,
// replaced by "BOUNDARY"; empty when the request is not multipart.
inline std::string NormalisedBody(const Request& request) {
  const std::string type = request.Header("content-type");
  const std::string prefix = "multipart/form-data; boundary=";
  if (type.rfind(prefix, 0) != 0) {
    return {};
  }
  const std::string boundary = type.substr(prefix.size());
  std::string body = request.body;
  for (std::size_t at = body.find(boundary); at != std::string::npos;
       at = body.find(boundary, at + 8)) {
    body.replace(at, boundary.size(), "BOUNDARY");
  }
  return body;
}

}  // namespace testing_support

#endif
