#include "frame/form.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "frame/ascii.h"

namespace zeltourl {
namespace {

bool EndsWithInAnyCase(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && EqualInAnyCase(text.substr(text.size() - end.size()), end);
}

// The content type libcurl gives a file part after the end of its path, in
// any letter case, by its own table in its order.
const char* ContentTypeFor(const char* path) {
  static const char* const kTypes[][2] = {
      {".gif", "image/gif"},       {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},
      {".png", "image/png"},       {".svg", "image/svg+xml"}, {".txt", "text/plain"},
      {".htm", "text/html"},       {".html", "text/html"},    {".pdf", "application/pdf"},
      {".xml", "application/xml"},
  };
  for (const auto& type : kTypes) {
    if (EndsWithInAnyCase(path, type[0])) {
      return type[1];
    }
  }
  return "application/octet-stream";
}

}  // namespace

bool Attachment::Open(const char* path) {
  stream_.reset(platform::OpenAttachment(path, size_));
  return stream_ != nullptr;
}

std::size_t Attachment::Read(char* buffer, std::size_t size, std::size_t count, void* attachment) {
  auto* self = static_cast<Attachment*>(attachment);
  const std::size_t wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(self->size_ - self->read_, size * count));
  if (wanted == 0) {
    return 0;
  }
  const std::size_t got = std::fread(buffer, 1, wanted, self->stream_.get());
  if (got == 0) {
    // The part's length is already on its way: a shorter part would leave
    // the server waiting for bytes that will not come.
    self->cut_short_ = true;
    return CURL_READFUNC_ABORT;
  }
  self->read_ += got;
  return got;
}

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

void Form::AddFile(const char* name, const char* path, Attachment& attachment) {
  const std::string file_name = platform::AttachmentName(path);
  const char* type = ContentTypeFor(path);
  if (attachment.size() == 0) {
    // libcurl takes a stream of length 0 for one of unknown length, which
    // would send the body chunked; an empty buffer keeps Content-Length.
    CURL_IGNORE_DEPRECATION(Added(curl_formadd(
        &first_, &last_, CURLFORM_COPYNAME, name, CURLFORM_BUFFER, file_name.c_str(),
        CURLFORM_BUFFERPTR, "", CURLFORM_CONTENTTYPE, type, CURLFORM_END));)
    return;
  }
  CURL_IGNORE_DEPRECATION(Added(curl_formadd(
      &first_, &last_, CURLFORM_COPYNAME, name, CURLFORM_STREAM, &attachment, CURLFORM_CONTENTLEN,
      static_cast<curl_off_t>(attachment.size()), CURLFORM_FILENAME, file_name.c_str(),
      CURLFORM_CONTENTTYPE, type, CURLFORM_END));)
}

CURL_IGNORE_DEPRECATION(const CURLoption Form::kBodyOption = CURLOPT_HTTPPOST;)

}  // namespace zeltourl
