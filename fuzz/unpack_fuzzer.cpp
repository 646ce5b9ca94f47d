// Feeds the unpacking arbitrary captured replies and header sizes, each in
// a fresh folder, and checks what it leaves: either the capture untouched
// and nothing else, or exactly one new file holding the bytes after the
// headers with the capture rewritten to its path; never anything outside.
// Input: two bytes of header size (little-endian), then the capture.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "download/unpack.h"

namespace {

// A file that can't be opened reads as empty, the same as an empty file, so the caller checks the
// new file with lstat before comparing its bytes.
std::string Read(const std::string& path) {
  std::string bytes;
  if (std::FILE* in = std::fopen(path.c_str(), "rb")) {
    char block[65536];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, in)) > 0) bytes.append(block, got);
    std::fclose(in);
  }
  return bytes;
}

// Aborts on a short write, so a full disk is not taken for a broken property. An empty capture
// passes, as fwrite then returns 0, equal to its size.
void Write(const std::string& path, const std::string& bytes) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) abort();
  std::fclose(out);
}

// Sorted because readdir promises no order and the callers compare the result with fixed lists.
std::vector<std::string> List(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) abort();
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "unpack fuzzer: %s\n", what);
    abort();
  }
}

// The static is set up on the first call, so all inputs of a process share one folder and its
// "outside" file. mkdtemp replaces the X's inside pattern itself.
const std::string& Base() {
  static const std::string base = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zeltourl-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    Write(pattern + "/outside", "must not change");
    return pattern;
  }();
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The range is 0 to size + 15, so the header size can also pass the end of the capture. With 12
  // input bytes starting 0x20 0x01, 288 % 28 gives 8: the capture has 10 bytes and the body is its
  // last 2.
  const std::uint64_t header_size = (data[0] | (data[1] << 8)) % (size + 16);
  const std::string capture(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string folder = Base() + "/case";
  if (mkdir(folder.c_str(), 0755) != 0) abort();
  const std::string out = folder + "/out.txt";
  Write(out, capture);

  const bool unpacked = zeltourl::UnpackResponse(out.c_str(), folder + "/", header_size);

  const std::vector<std::string> names = List(folder);
  if (unpacked) {
    Require(names.size() == 2, "one new file, and only one");
    // The names are sorted, so out.txt comes second after "a.txt" but first before "z.txt".
    const std::string created = names[0] == "out.txt" ? names[1] : names[0];
    const std::string path = folder + "/" + created;
    struct stat info {};
    // lstat does not follow links, so a symbolic link fails here even when it points to a regular
    // file.
    Require(lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode), "a regular file");
    Require(Read(out) == path, "the capture becomes the new file's path");
    // substr throws when the start lies past the end; a header size beyond the capture means an
    // empty body instead.
    const std::string body = header_size < capture.size() ? capture.substr(header_size) : "";
    Require(Read(path) == body, "the new file holds the bytes after the headers");
  } else {
    Require(names == std::vector<std::string>{"out.txt"}, "nothing but the capture");
    Require(Read(out) == capture, "the capture is untouched");
  }
  Require(List(Base()) == (std::vector<std::string>{"case", "outside"}), "nothing outside");
  Require(Read(Base() + "/outside") == "must not change", "the file outside is untouched");

  // The folder must be gone before the next input, whose mkdir aborts if it still exists, and
  // rmdir removes only an empty one.
  for (const std::string& name : names) unlink((folder + "/" + name).c_str());
  rmdir(folder.c_str());
  return 0;
}
