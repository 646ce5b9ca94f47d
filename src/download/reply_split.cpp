#include "download/reply_split.h"

#include <string_view>

#include "download/unpack.h"

namespace zeltourl {
namespace {

// libcurl's receive buffer and the body file's stream buffer: large
// writes, few system calls.
constexpr long kReceiveBuffer = 512L * 1024;
constexpr std::size_t kBodyBuffer = std::size_t{1} << 20;

}  // namespace

ReplySplit::ReplySplit(const char* sFileOut, const std::string& WorkingDir, Transfer& transfer)
    : sFileOut_(sFileOut),
      WorkingDir_(WorkingDir),
      handle_(transfer.handle()),
      capture_(transfer.response()) {
  transfer.Set(CURLOPT_HEADERFUNCTION, OnHeader);
  transfer.Set(CURLOPT_HEADERDATA, this);
  transfer.Set(CURLOPT_WRITEFUNCTION, OnBody);
  transfer.Set(CURLOPT_WRITEDATA, this);
  transfer.Set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
}

std::size_t ReplySplit::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* split = static_cast<ReplySplit*>(self);
  const std::size_t length = size * count;
  try {
    split->Header(data, length);
  } catch (...) {
    split->out_of_memory_ = true;
    return 0;
  }
  if (split->in_trailers_) {
    return count;
  }
  const std::size_t stored = ResponseWriteCallback(data, size, count, &split->capture_);
  split->header_bytes_ += stored * size;
  return stored;
}

void ReplySplit::Header(const char* data, std::size_t length) {
  const std::string_view line(data, length);
  if (block_ended_) {
    // After a block, only a status line starts another (after a 1xx reply
    // or a proxy's CONNECT); anything else is a trailer of the chunked
    // body, which the capture has never held and which names no file.
    block_ended_ = false;
    in_trailers_ = line.rfind("HTTP/", 0) != 0;
    headers_ended_ = in_trailers_;
  }
  if (in_trailers_) {
    return;
  }
  if (line == "\r\n" || line == "\n") {
    block_ended_ = true;
    headers_ended_ = true;
  } else if (!naming_ && IsNamingLine(line)) {
    naming_ = std::string(NamingValue(line));
  }
}

std::size_t ReplySplit::OnBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* split = static_cast<ReplySplit*>(self);
  if (split->target_ == nullptr) {
    try {
      split->Decide();
    } catch (...) {
      split->out_of_memory_ = true;
      return 0;
    }
  }
  return ResponseWriteCallback(data, size, count, split->target_);
}

void ReplySplit::Decide() {
  target_ = &capture_;
  long status = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200 || !naming_ || !platform::IsRegularFile(capture_.stream)) {
    return;
  }
  const std::string_view name = ServerFileName(*naming_);
  if (!UsableName(name)) {
    return;
  }
  std::string destination = WorkingDir_ + std::string(name);
  // The headers reach the disk first: a disk that the body fills must not
  // take them too.
  if (!DestinationAllowed(sFileOut_, capture_.stream, destination) ||
      std::fflush(capture_.stream) != 0) {
    return;
  }
  body_.emplace(std::move(destination));
  if (body_->Create(kBodyBuffer)) {
    body_file_.stream = body_->stream();
    target_ = &body_file_;
  }
}

TransferResult ReplySplit::Checked(TransferResult result) const {
  return out_of_memory_ ? CURLE_OUT_OF_MEMORY : result;
}

TransferResult ReplySplit::CloseBody(TransferResult result, long status) {
  // libcurl takes a connection closed inside the headers for a complete
  // reply; a 200 that never finished its headers is a reply cut short, and
  // must not replace a good file with an empty one.
  if (result == CURLE_OK && !headers_ended_ && status == 200) {
    result = CURLE_PARTIAL_FILE;
  }
  // No body byte came: an empty 200 body still makes an empty file.
  if (target_ == nullptr && result == CURLE_OK) {
    Decide();
  }
  if (body_apart() && !body_->Close() && result == CURLE_OK) {
    result = CURLE_WRITE_ERROR;
  }
  return result;
}

TransferResult ReplySplit::KeepCapture(TransferResult result) {
  if (body_apart()) {
    AppendFile(body_->temp_path(), sFileOut_);
  }
  return result;
}

bool ReplySplit::PlaceBody() {
  TraceDestination(*naming_, body_->final_path(), sFileOut_);
  Placement placement = Placement::kBodyNotPlaced;
  try {
    placement = PlaceDownload(*body_, sFileOut_);
  } catch (...) {
    // The body goes back to sFileOut, from wherever it stands.
    AppendFile(body_->placed() ? body_->final_path() : body_->temp_path(), sFileOut_);
    throw;
  }
  switch (placement) {
    case Placement::kPlaced:
      return true;
    case Placement::kBodyNotPlaced:
      AppendFile(body_->temp_path(), sFileOut_);
      return false;
    case Placement::kPathNotWritten:
      AppendFile(body_->final_path(), sFileOut_);
      return false;
  }
  return false;
}

}  // namespace zeltourl
