// A multipart form built with libcurl's form builder, owned for one call.
#ifndef ZELTOURL_FRAME_FORM_H
#define ZELTOURL_FRAME_FORM_H

#include <curl/curl.h>

namespace zeltourl {

class Form {
 public:
  Form() = default;
  ~Form();
  Form(Form&& other) noexcept;
  Form& operator=(Form&& other) noexcept;
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  // A text part; name and contents are copied up to their NUL. A part that
  // libcurl refuses is left out, as the form builder does, but running out
  // of memory throws std::bad_alloc: the message would otherwise go out
  // without it.
  void AddText(const char* name, const char* contents);
  // A file part; libcurl reads the file when the request is sent and names
  // the part after the file's base name.
  void AddFile(const char* name, const char* path);

  // Makes the form the handle's request body; it must outlive the handle.
  void Attach(CURL* handle) const;

 private:
  void Added(int code);

  curl_httppost* first_ = nullptr;
  curl_httppost* last_ = nullptr;
};

}  // namespace zeltourl

#endif
