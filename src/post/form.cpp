#include "post/form.h"

namespace zeltourl {

// libcurl marks its form builder deprecated in favour of the mime API; the
// form is built with it here and nowhere else.
Form::~Form() { CURL_IGNORE_DEPRECATION(curl_formfree(first_);) }

void Form::AddText(const char* name, const char* contents) {
  // No explicit lengths: libcurl reads a length of 0 as "up to the NUL",
  // so an empty name or value must be a NUL-terminated "" anyway.
  CURL_IGNORE_DEPRECATION((void)curl_formadd(&first_, &last_, CURLFORM_COPYNAME, name,
                                             CURLFORM_COPYCONTENTS, contents, CURLFORM_END);)
}

void Form::AddFile(const char* name, const char* path) {
  CURL_IGNORE_DEPRECATION((void)curl_formadd(&first_, &last_, CURLFORM_COPYNAME, name,
                                             CURLFORM_FILE, path, CURLFORM_END);)
}

TransferResult PostForm(const ProxySettings& proxy, const char* url, const Form& form,
                        const char* response_path) {
  return RunTransfer(
      {proxy, url, {nullptr, form.parts()}, response_path, platform::StreamMode::kText});
}

}  // namespace zeltourl
