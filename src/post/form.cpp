#include "post/form.h"

namespace zeltourl {

// libcurl marks its form builder deprecated in favour of the mime API; the
// form is built, handed to the transfer and released here and nowhere else.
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

namespace {

class FormSteps : public TransferSteps {
 public:
  explicit FormSteps(const Form& form) : form_(form) {}
  void SetBody(CURL* handle) override {
    CURL_IGNORE_DEPRECATION(curl_easy_setopt(handle, CURLOPT_HTTPPOST, form_.parts());)
  }

 private:
  const Form& form_;
};

}  // namespace

TransferResult PostForm(const ProxySettings& proxy, const char* url, const Form& form,
                        const char* response_path) {
  FormSteps steps(form);
  return RunTransfer({proxy, url, nullptr, response_path, platform::StreamMode::kText}, steps);
}

}  // namespace zeltourl
