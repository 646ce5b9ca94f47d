// Where a download's reply goes as it arrives. Every header block, 1xx and
// a proxy's answer to CONNECT included, goes into sFileOut. The body goes
// straight into a new file beside its destination when the headers already
// say that it will be kept there: status 200 and a naming line with a
// usable name. Otherwise it follows the headers in sFileOut, as one capture,
// and the unpacking decides on it after the transfer. So the body is
// written once, and sFileOut gets it back only when it is not kept.
//
// Header blocks are told apart as libcurl tells them. After a 1xx block
// (but 101) or a proxy's answer to CONNECT another block follows, whatever
// its status line looks like. After a request's last block come the
// trailers of a chunked body, which the capture has never held, and then
// the blocks of a request that libcurl sends again on the same transfer,
// told by the number libcurl gives each request. A naming line
// counts only where libcurl holds it as a line of a server's reply or 1xx
// block to the last request, never of a trailer or of the proxy's answer
// to CONNECT.
#ifndef ZELTOURL_DOWNLOAD_REPLY_ROUTE_H
#define ZELTOURL_DOWNLOAD_REPLY_ROUTE_H

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "download/file_beside.h"
#include "frame/transfer.h"

namespace zeltourl {

class ReplyRoute {
 public:
  // Routes the transfer's header lines and body; the response file must be
  // created.
  ReplyRoute(const char* sFileOut, const std::string& WorkingDir, Transfer& transfer);
  ReplyRoute(const ReplyRoute&) = delete;
  ReplyRoute& operator=(const ReplyRoute&) = delete;

  // The transfer's result, with running out of memory in a callback, which
  // libcurl reports as a write error, told as what it was.
  TransferResult WithOutOfMemoryTold(TransferResult result) const;

  // The HTTP status of the reply's latest block.
  long status() const;
  // The last header block got its blank line.
  bool headers_ended() const { return headers_ended_; }

  // Closes the body's own file, deciding first where a body that never
  // came would have gone. Losing buffered bytes is a write error.
  TransferResult CloseBody(TransferResult result);

  const char* sFileOut() const { return sFileOut_; }
  const std::string& WorkingDir() const { return WorkingDir_; }
  // Decided from the stream opened on it, before anything reads it: a
  // device or a FIFO is never read back.
  bool capture_is_regular() const { return capture_is_regular_; }
  // The body went into a file of its own; its name is naming().
  bool body_apart() const { return body_ && body_->created(); }
  FileBeside& body() { return *body_; }
  // The first naming line's value in the server's own header blocks.
  const std::string& naming() const { return *naming_; }
  // The number of header bytes at the start of sFileOut.
  std::uint64_t header_bytes() const { return header_bytes_; }
  // The bytes at the start of sFileOut where no naming line counts: the
  // proxy's answers to CONNECT, and the replies to requests that libcurl
  // sent again.
  std::uint64_t unnamed_bytes() const { return unnamed_bytes_; }

 private:
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);
  void Header(std::string_view line);
  bool FromProxy() const;
  bool RequestSentAgain();
  unsigned int OriginOfLatest(std::string_view line) const;
  void Decide();
  bool WriteBody(const char* data, std::size_t length);
  bool FlushBody();
  bool MoveBodyToCapture(std::size_t put);
  void ReserveAhead();

  const char* const sFileOut_;
  const std::string& WorkingDir_;
  CURL* const handle_;
  ResponseFile& capture_;
  const bool capture_is_regular_;
  // Where the body goes is decided at its first byte: its own file when
  // body_apart(), sFileOut otherwise.
  bool decided_ = false;
  std::optional<FileBeside> body_;
  std::unique_ptr<char[]> buffer_;  // the body's bytes on their way to its file
  std::size_t buffered_ = 0;
  std::optional<std::string> naming_;
  std::uint64_t header_bytes_ = 0;
  std::uint64_t unnamed_bytes_ = 0;
  std::uint64_t announced_ = 0;   // the body's Content-Length, when given
  std::uint64_t body_bytes_ = 0;  // written to the body's own file
  std::uint64_t reserved_ = 0;    // room set aside for it, from its start
  int request_ = 0;               // the number libcurl gives the request these lines answer
  bool block_ended_ = false;
  bool last_block_ = false;     // the block that ended is its request's last
  bool headers_ended_ = false;  // the last header block got its blank line
  bool in_trailers_ = false;
  bool naming_refused_ = false;  // this block's naming line is not the server's
  bool out_of_memory_ = false;
};

}  // namespace zeltourl

#endif
