#include "frame/form.h"

#include <new>
#include <utility>

namespace zeltourl {

// libcurl marks its form builder deprecated in favour of the mime API; the
// form is built, handed to the handle and released here and nowhere else.
Form::~Form() { CURL_IGNORE_DEPRECATION(curl_formfree(first_);) }

Form::Form(Form&& other) noexcept
    : first_(std::exchange(other.first_, nullptr)), last_(std::exchange(other.last_, nullptr)) {}

Form& Form::operator=(Form&& other) noexcept {
  std::swap(first_, other.first_);
  std::swap(last_, other.last_);
  return *this;
}

void Form::Added(int code) {
  CURL_IGNORE_DEPRECATION(if (code == CURL_FORMADD_MEMORY) { throw std::bad_alloc(); })
}

void Form::AddText(const char* name, const char* contents) {
  // No explicit lengths: libcurl reads a length of 0 as "up to the NUL",
  // so an empty name or value must be a NUL-terminated "" anyway.
  CURL_IGNORE_DEPRECATION(Added(curl_formadd(&first_, &last_, CURLFORM_COPYNAME, name,
                                             CURLFORM_COPYCONTENTS, contents, CURLFORM_END));)
}

void Form::AddFile(const char* name, const char* path) {
  CURL_IGNORE_DEPRECATION(Added(curl_formadd(&first_, &last_, CURLFORM_COPYNAME, name,
                                             CURLFORM_FILE, path, CURLFORM_END));)
}

void Form::Attach(CURL* handle) const {
  CURL_IGNORE_DEPRECATION(curl_easy_setopt(handle, CURLOPT_HTTPPOST, first_);)
}

}  // namespace zeltourl
