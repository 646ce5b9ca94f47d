/*
 * Takes a finished body from its temporary file to its final name, or appends it to another file.
 * Create, Close and PutInPlace are meant to run in that order. The temporary path is recorded only
 * once the file exists, so the destructor removes nothing that was never created.
 */
#include "download/file_beside.h"

#include "frame/platform.h"
#include "frame/trace.h"

namespace zeltourl {

FileBeside::~FileBeside() {
  // Closed before the removal, as Windows normally refuses to remove an open file.
  stream_.reset();
  if (created() && !placed_ && !left_) {
    std::remove(temp_path_.c_str());
  }
}

bool FileBeside::Create() {
  std::string temp_path;
  stream_.reset(platform::CreateBeside(final_path_, temp_path));
  if (!stream_) {
    return false;
  }
  temp_path_ = std::move(temp_path);
  return true;
}

bool FileBeside::Close() { return stream_ && std::fclose(stream_.release()) == 0; }

bool FileBeside::PutInPlace() {
  placed_ = platform::MoveIntoPlace(temp_path_, final_path_);
  return placed_;
}

bool AppendFile(const std::string& from, const char* to) {
  const platform::StreamOwner in(platform::OpenReadStream(from.c_str()));
  platform::StreamOwner out(platform::OpenAppendStream(to));
  if (!in || !out) {
    return false;
  }
  const bool copied = platform::CopyTail(in.get(), 0, out.get());
  // fclose stands first so that it runs even after a failed copy; it can itself fail while
  // flushing the last bytes.
  return std::fclose(out.release()) == 0 && copied;
}

void LeaveBodyBehind(FileBeside& body) {
  body.LeaveUnderTempName();
  TraceReport("QelUrlDownloadKT: file temporaneo conservato :: %s\n", body.temp_path().c_str());
}

bool MoveBodyBack(FileBeside& body, const char* to) {
  platform::StreamOwner out(platform::OpenAppendStream(to));
  std::uint64_t moved = 0;
  const bool whole = out && platform::MoveTail(body.temp_path(), out.get(), moved);
  const bool closed = out && std::fclose(out.release()) == 0;
  if (!whole || !closed) {
    LeaveBodyBehind(body);
    return false;
  }
  return true;
}

}  // namespace zeltourl
