#include "download/file_beside.h"

#include "frame/platform.h"

namespace zeltourl {

FileBeside::~FileBeside() {
  stream_.reset();
  if (created() && !placed_ && !kept_) {
    std::remove(temp_path_.c_str());
  }
}

bool FileBeside::Create(std::size_t buffer_size) {
  std::string temp_path;
  stream_.reset(platform::CreateBeside(final_path_, temp_path));
  if (!stream_) {
    return false;
  }
  temp_path_ = std::move(temp_path);
  if (buffer_size != 0) {
    // glibc sizes its own buffer by the block size whatever size is asked
    // for, so the buffer is ours.
    // Not zeroed: every byte is written before it is read.
    buffer_.reset(new char[buffer_size]);
    std::setvbuf(stream_.get(), buffer_.get(), _IOFBF, buffer_size);
  }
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
  return std::fclose(out.release()) == 0 && copied;
}

}  // namespace zeltourl
