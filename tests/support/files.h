// Small file helpers for the tests: a private temporary folder and whole-file
// reads and writes.
#ifndef ZELTOURL_TESTS_FILES_H
#define ZELTOURL_TESTS_FILES_H

#include <string>
#include <vector>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // The names in the folder, sorted.
  std::vector<std::string> List() const;

 private:
  std::string path_;
};

// The names in a folder, sorted.
std::vector<std::string> ListFolder(const std::string& path);
bool Exists(const std::string& path);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
std::string Base64(const std::string& bytes);
// Every byte value once, 0x00 to 0xFF.
std::string AllByteValues();

}  // namespace testing_support

#endif
