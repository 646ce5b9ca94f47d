// Runs a fuzz target once over every file of the folders it is given, as
// libFuzzer would run its seeds, without libFuzzer: so the targets build
// with every compiler and their seeds are cases of the test suite. A broken
// property aborts, naming the file being run.
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::string> Files(const std::string& folder) {
  std::vector<std::string> paths;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") paths.push_back(folder + "/" + name);
    }
    closedir(dir);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

bool Read(const std::string& path, std::vector<std::uint8_t>& bytes) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  std::uint8_t block[65536];
  std::size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, in)) > 0) {
    bytes.insert(bytes.end(), block, block + got);
  }
  const bool read = std::ferror(in) == 0;
  std::fclose(in);
  return read;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t run = 0;
  for (int i = 1; i < argc; ++i) {
    for (const std::string& path : Files(argv[i])) {
      std::vector<std::uint8_t> bytes;
      if (!Read(path, bytes)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
      }
      std::fprintf(stderr, "%s\n", path.c_str());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++run;
    }
  }
  std::printf("%zu seeds run\n", run);
  return run > 0 ? 0 : 1;
}
