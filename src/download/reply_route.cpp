#include "download/reply_route.h"

#include <algorithm>
#include <cstring>

#include "download/unpack.h"

namespace zeltourl {
namespace {

// libcurl's receive buffer, and the body file's buffer, which is the size
// of each write to the file. Writes of 1 MiB were as fast on a quiet disk
// but several times slower beside another process writing to the same
// disk, where the kernel took long to prepare the large page-cache folios
// that such large writes get; from 256 KiB down both conditions ran at the
// pace of a bare client's writes, and 128 KiB leaves room below that edge.
constexpr long kReceiveBuffer = 512L * 1024;
constexpr std::size_t kBodyBuffer = std::size_t{128} << 10;
// Room for the body is set aside this far ahead of what has come, up to the
// length the server announced: a server that announces more than it sends
// can't take a disk's room with a few bytes.
constexpr std::uint64_t kReserveAhead = std::uint64_t{1} << 20;

}  // namespace

ReplyRoute::ReplyRoute(const char* sFileOut, const std::string& WorkingDir, Transfer& transfer)
    : sFileOut_(sFileOut),
      WorkingDir_(WorkingDir),
      handle_(transfer.handle()),
      capture_(transfer.response()),
      capture_is_regular_(platform::IsRegularFile(capture_.stream)) {
  transfer.Set(CURLOPT_HEADERFUNCTION, OnHeader);
  transfer.Set(CURLOPT_HEADERDATA, this);
  transfer.Set(CURLOPT_WRITEFUNCTION, OnBody);
  transfer.Set(CURLOPT_WRITEDATA, this);
  transfer.Set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
}

std::size_t ReplyRoute::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* route = static_cast<ReplyRoute*>(self);
  const std::size_t length = size * count;
  try {
    route->Header(std::string_view(data, length));
  } catch (...) {
    route->out_of_memory_ = true;
    return 0;
  }
  if (route->in_trailers_) {
    return count;
  }
  const std::size_t stored = ResponseWriteCallback(data, size, count, &route->capture_);
  route->header_bytes_ += stored * size;
  if (route->block_ended_ && route->FromProxy()) {
    route->unnamed_bytes_ = route->header_bytes_;
  }
  return stored;
}

// The proxy's answer to CONNECT is read before the TLS handshake with the
// server; once that is done, every header comes from the server, verified.
bool ReplyRoute::FromProxy() const {
  long connect_status = 0;
  curl_off_t handshake_done = 0;
  curl_easy_getinfo(handle_, CURLINFO_HTTP_CONNECTCODE, &connect_status);
  curl_easy_getinfo(handle_, CURLINFO_APPCONNECT_TIME_T, &handshake_done);
  return connect_status != 0 && handshake_done == 0;
}

// libcurl keeps each header line it passes on, with the kind of block it
// came in (a reply's, a 1xx, the proxy's answer to CONNECT, a trailer) and
// the number of the request it answers, as libcurl itself classified it.
// A request that libcurl sends again on the same transfer has the next
// number; asking for one that has not begun costs nothing.
bool ReplyRoute::RequestSentAgain() {
  bool sent_again = false;
  while (true) {
    curl_header* none = nullptr;
    const CURLHcode code = curl_easy_header(handle_, "", 0, CURLH_HEADER, request_ + 1, &none);
    if (code != CURLHE_OK && code != CURLHE_MISSING) {
      // With no line held at all, none can be a trailer.
      return sent_again || code == CURLHE_NOHEADERS;
    }
    ++request_;
    sent_again = true;
  }
}

unsigned int ReplyRoute::OriginOfLatest(std::string_view line) const {
  constexpr unsigned int kAnyOrigin = CURLH_HEADER | CURLH_TRAILER | CURLH_CONNECT | CURLH_1XX;
  const std::string name(line.substr(0, line.find(':')));
  curl_header* header = nullptr;
  if (curl_easy_header(handle_, name.c_str(), 0, kAnyOrigin, -1, &header) != CURLHE_OK) {
    return 0;
  }
  const std::size_t amount = header->amount;
  if (amount > 1 &&
      curl_easy_header(handle_, name.c_str(), amount - 1, kAnyOrigin, -1, &header) != CURLHE_OK) {
    return 0;
  }
  return header->origin;
}

void ReplyRoute::Header(std::string_view line) {
  // libcurl ends a block at a line that begins with CR or LF.
  const bool blank = !line.empty() && (line[0] == '\r' || line[0] == '\n');
  if (block_ended_) {
    block_ended_ = false;
    naming_refused_ = false;
    in_trailers_ = last_block_;
    if (!in_trailers_) {
      headers_ended_ = false;
    }
  }
  // A request's last block is followed by its trailers, if it has any, and
  // then by the blocks of any request that libcurl sends again on the same
  // transfer (after a 417 to "Expect: 100-continue", say), with no blank
  // line between the two.
  // What the replies to a request that was given up said names nothing:
  // only the blocks of the request whose reply is saved do.
  if (in_trailers_ && !blank && RequestSentAgain()) {
    in_trailers_ = false;
    headers_ended_ = false;
    last_block_ = false;
    naming_.reset();
    unnamed_bytes_ = header_bytes_;
  }
  if (blank) {
    block_ended_ = true;
    if (!in_trailers_) {
      const long status = this->status();
      headers_ended_ = true;
      // After a 1xx block (but 101) and the proxy's answer to CONNECT,
      // libcurl reads another block of the same request.
      last_block_ = !FromProxy() && !(status / 100 == 1 && status != 101);
    }
  } else if (!in_trailers_ && !naming_ && !naming_refused_ && IsNamingLine(line)) {
    // Only the server names the file, in a block of its own: over HTTPS a
    // proxy, or anyone on the plain hop to it, would otherwise choose which
    // file is replaced, and a trailer is no part of the headers.
    const unsigned int origin = OriginOfLatest(line);
    if ((origin & (CURLH_HEADER | CURLH_1XX)) != 0 &&
        (origin & (CURLH_CONNECT | CURLH_TRAILER)) == 0) {
      naming_ = std::string(NamingValue(line));
    } else {
      naming_refused_ = true;  // and so is the rest of its block
    }
  }
}

std::size_t ReplyRoute::OnBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* route = static_cast<ReplyRoute*>(self);
  if (!route->decided_) {
    try {
      route->Decide();
    } catch (...) {
      route->out_of_memory_ = true;
      return 0;
    }
  }
  if (!route->body_apart()) {
    return ResponseWriteCallback(data, size, count, &route->capture_);
  }
  try {
    return route->WriteBody(data, size * count) ? count : 0;
  } catch (...) {
    route->out_of_memory_ = true;
    return 0;
  }
}

bool ReplyRoute::WriteBody(const char* data, std::size_t length) {
  while (length > 0) {
    const std::size_t taken = std::min(length, kBodyBuffer - buffered_);
    std::memcpy(buffer_.get() + buffered_, data, taken);
    buffered_ += taken;
    body_bytes_ += taken;
    data += taken;
    length -= taken;
    if (buffered_ == kBodyBuffer && !FlushBody()) {
      return false;
    }
    if (!body_apart()) {
      // The rest follows in sFileOut, where the body went.
      return platform::WriteStream(capture_.stream, capture_.mode, data, length) == length;
    }
  }
  ReserveAhead();
  return true;
}

bool ReplyRoute::FlushBody() {
  const std::size_t put = platform::WriteAll(body_->stream(), buffer_.get(), buffered_);
  if (put == buffered_) {
    buffered_ = 0;
    return true;
  }
  return MoveBodyToCapture(put);
}

// The body's own file failed (its disk is full, say) while sFileOut's may
// have room: as when the whole reply is captured, sFileOut takes the body
// from here, and the unpacking decides on it once the transfer is over.
// The body's file is moved, not copied, so that a disk both share takes
// it; the bytes of the write that failed follow from the buffer, after the
// put bytes of it that the file holds. What can't be moved stays in the
// body's file, which is then kept.
bool ReplyRoute::MoveBodyToCapture(std::size_t put) {
  const std::uint64_t on_disk = body_bytes_ - (buffered_ - put);
  if (reserved_ > on_disk) {
    platform::ReleaseRoom(body_->stream(), on_disk, reserved_ - on_disk);
  }
  std::uint64_t moved = 0;
  const bool whole = platform::MoveTail(body_->temp_path(), capture_.stream, moved);
  if (!whole) {
    LeaveBodyBehind(*body_);
  }
  // Removed before the buffer follows, so that its room is free for it.
  body_.reset();
  bool written = false;
  if (whole) {
    const std::size_t rest = buffered_ - put;
    written =
        platform::WriteStream(capture_.stream, capture_.mode, buffer_.get() + put, rest) == rest;
  }
  buffered_ = 0;
  return written;
}

void ReplyRoute::ReserveAhead() {
  if (reserved_ >= announced_ || body_bytes_ + kReserveAhead / 2 < reserved_) {
    return;
  }
  const std::uint64_t end = std::min(announced_, body_bytes_ + kReserveAhead);
  platform::ReserveRoom(body_->stream(), reserved_, end - reserved_);
  reserved_ = end;
}

void ReplyRoute::Decide() {
  decided_ = true;
  if (status() != 200 || !naming_ || !capture_is_regular_) {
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
  // Not zeroed: every byte is written before it is read.
  buffer_.reset(new char[kBodyBuffer]);
  if (body_->Create()) {
    curl_off_t length = -1;
    curl_easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    announced_ = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    ReserveAhead();
  }
}

long ReplyRoute::status() const {
  long status = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

TransferResult ReplyRoute::WithOutOfMemoryTold(TransferResult result) const {
  return out_of_memory_ ? CURLE_OUT_OF_MEMORY : result;
}

TransferResult ReplyRoute::CloseBody(TransferResult result) {
  // No body byte came: an empty 200 body still makes an empty file, once
  // its headers ended.
  if (!decided_ && result == CURLE_OK && headers_ended_) {
    Decide();
  }
  if (body_apart() && buffered_ > 0 && !FlushBody() && result == CURLE_OK) {
    result = CURLE_WRITE_ERROR;
  }
  // Room set aside for bytes that never came goes back before the body may
  // have to be appended to sFileOut on the same disk.
  if (body_apart() && reserved_ > body_bytes_) {
    platform::ReleaseRoom(body_->stream(), body_bytes_, reserved_ - body_bytes_);
  }
  if (body_apart() && !body_->Close() && result == CURLE_OK) {
    result = CURLE_WRITE_ERROR;
  }
  return result;
}

}  // namespace zeltourl
