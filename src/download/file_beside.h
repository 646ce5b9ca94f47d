// A file written beside the one it is to replace and put in its place in one
// step once it is complete, so that no half-written file ever stands under
// the final name and a failure leaves what was there untouched.
#ifndef ZELTOURL_DOWNLOAD_FILE_BESIDE_H
#define ZELTOURL_DOWNLOAD_FILE_BESIDE_H

#include <cstdio>
#include <string>

#include "frame/platform.h"

namespace zeltourl {

class FileBeside {
 public:
  explicit FileBeside(std::string final_path) : final_path_(std::move(final_path)) {}
  // Closes the new file and removes it unless it was put in place or kept,
  // however the scope ends.
  ~FileBeside();
  FileBeside(const FileBeside&) = delete;
  FileBeside& operator=(const FileBeside&) = delete;

  // Creates the new file. False when it can't.
  bool Create();
  bool created() const { return !temp_path_.empty(); }
  std::FILE* stream() const { return stream_.get(); }
  // True when every byte written reached the file.
  bool Close();
  // Renames the closed file over the final path.
  bool PutInPlace();
  // Leaves the new file where it is, under its temporary name.
  void LeaveUnderTempName() { left_ = true; }

  const std::string& final_path() const { return final_path_; }
  const std::string& temp_path() const { return temp_path_; }

 private:
  std::string final_path_;
  std::string temp_path_;
  platform::StreamOwner stream_;
  bool placed_ = false;
  bool left_ = false;
};

// Appends the whole file at from to the file at to, which is followed when
// it is a symbolic link. False when a read or a write fails.
bool AppendFile(const std::string& from, const char* to);

// Leaves the body's closed file under its temporary name, and traces where
// it is: it holds bytes that could be put nowhere else.
void LeaveBodyBehind(FileBeside& body);

// Moves the body's closed file to the end of the file at to, followed when
// it is a symbolic link, without room for a second copy where the file
// system allows it. What can't be moved stays in the body's file, which is
// left behind. False then.
bool MoveBodyBack(FileBeside& body, const char* to);

}  // namespace zeltourl

#endif
