// A multipart form built with libcurl's form builder, owned for one call,
// and the file it attaches.
#ifndef ZELTOURL_FRAME_FORM_H
#define ZELTOURL_FRAME_FORM_H

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

#include "frame/platform.h"

namespace zeltourl {

// A file attached to a form, opened once and read for libcurl up to exactly
// the size it had then: bytes it gains meanwhile are never sent, and an end
// before that size stops the transfer instead of leaving the part short.
class Attachment {
 public:
  // Opens the regular file at path; false when it can't be read or is
  // something else, such as a directory.
  bool Open(const char* path);

  std::uint64_t size() const { return size_; }
  // True once the file ended, or a read failed, before its size.
  bool cut_short() const { return cut_short_; }

  // libcurl's read callback for the file part; the stream is the Attachment.
  // Aborts the transfer when the file is cut short.
  static std::size_t Read(char* buffer, std::size_t size, std::size_t count, void* attachment);

 private:
  platform::StreamOwner stream_;
  std::uint64_t size_ = 0;
  std::uint64_t read_ = 0;
  bool cut_short_ = false;
};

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
  // The file part of the open attachment at path, with the file name and
  // content type libcurl gives a file of that path. Its bytes come from
  // Attachment::Read, which must be the handle's read callback, and the
  // attachment must outlive the handle.
  void AddFile(const char* name, const char* path, Attachment& attachment);

  // The option that makes the form a handle's request body, with first()
  // as its value; the form must outlive the handle.
  static const CURLoption kBodyOption;
  curl_httppost* first() const { return first_; }

 private:
  void Added(int code);

  curl_httppost* first_ = nullptr;
  curl_httppost* last_ = nullptr;
};

}  // namespace zeltourl

#endif
