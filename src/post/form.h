// A multipart form built with libcurl's form builder and owned for one call.
#ifndef ZELTOURL_POST_FORM_H
#define ZELTOURL_POST_FORM_H

#include <curl/curl.h>

#include "frame/transfer.h"

namespace zeltourl {

class Form {
 public:
  Form() = default;
  ~Form();
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  // A text part; name and contents are copied up to their NUL. A part that
  // libcurl refuses is left out, as the form builder does.
  void AddText(const char* name, const char* contents);
  // A file part; libcurl reads the file when the request is sent and names
  // the part after the file's base name.
  void AddFile(const char* name, const char* path);

  curl_httppost* parts() const { return first_; }

 private:
  curl_httppost* first_ = nullptr;
  curl_httppost* last_ = nullptr;
};

// Posts the form through the transfer frame; the reply is stored in text
// mode, each LF as CR LF, as both multipart operations store it.
TransferResult PostForm(const ProxySettings& proxy, const char* url, const Form& form,
                        const char* response_path);

}  // namespace zeltourl

#endif
