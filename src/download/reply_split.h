// Where a download's reply goes as it arrives. Every header block, 1xx and
// a proxy's CONNECT reply included, goes into sFileOut. The body goes
// straight into a new file beside its destination when the headers already
// say that it will be kept there: status 200 and a naming line with a
// usable name. Otherwise it follows the headers in sFileOut, as one capture,
// and the unpacking decides on it after the transfer. So the body is
// written once, and sFileOut gets it back only when it is not kept.
#ifndef ZELTOURL_DOWNLOAD_REPLY_SPLIT_H
#define ZELTOURL_DOWNLOAD_REPLY_SPLIT_H

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>

#include "download/file_beside.h"
#include "frame/transfer.h"

namespace zeltourl {

class ReplySplit {
 public:
  ReplySplit(const char* sFileOut, const std::string& WorkingDir, Transfer& transfer);
  ReplySplit(const ReplySplit&) = delete;
  ReplySplit& operator=(const ReplySplit&) = delete;

  // The transfer's result, with running out of memory in a callback, which
  // libcurl reports as a write error, told as what it was.
  TransferResult Checked(TransferResult result) const;

  // Closes the body's own file, deciding first where a body that never
  // came would have gone. Losing buffered bytes is a write error. status
  // is the reply's HTTP status.
  TransferResult CloseBody(TransferResult result, long status);

  bool body_apart() const { return body_ && body_->created(); }
  // The number of header bytes at the start of sFileOut.
  std::uint64_t header_bytes() const { return header_bytes_; }

  // A failed transfer keeps everything that arrived: the body is appended
  // to the headers in sFileOut, and the destination is left alone.
  TransferResult KeepCapture(TransferResult result);

  // Puts the body apart in place under the server's name and writes its
  // path into sFileOut. False, with sFileOut holding the whole capture, when
  // that fails.
  bool PlaceBody();

 private:
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);
  void Header(const char* data, std::size_t length);
  void Decide();

  const char* const sFileOut_;
  const std::string& WorkingDir_;
  CURL* const handle_;
  ResponseFile& capture_;
  ResponseFile body_file_{nullptr, platform::StreamMode::kBinary};
  ResponseFile* target_ = nullptr;  // where body bytes go, once decided
  std::optional<FileBeside> body_;
  std::optional<std::string> naming_;  // the first naming line's value
  std::uint64_t header_bytes_ = 0;
  bool block_ended_ = false;
  bool headers_ended_ = false;  // the last header block got its blank line
  bool in_trailers_ = false;
  bool out_of_memory_ = false;
};

}  // namespace zeltourl

#endif
