// Loads and unloads the shared library again and again, with a post in each
// cycle, as a host that loads it per task would:
//   dlopen_cycles LIBRARY URL FOLDER CYCLES
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: dlopen_cycles LIBRARY URL FOLDER CYCLES\n");
    return 2;
  }
  using PostData = int32_t (*)(const char*, int32_t, const char*, const char*, const char*,
                               const char*, const char*);
  const std::string out = std::string(argv[3]) + "/cycle.txt";
  const int cycles = std::atoi(argv[4]);
  for (int i = 0; i < cycles; ++i) {
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "cycle %d: %s\n", i, dlerror());
      return 1;
    }
    const auto post = reinterpret_cast<PostData>(dlsym(library, "QelUrlPostData"));
    const int32_t result =
        post == nullptr ? -99 : post("", 0, "", "", argv[2], "cycle=1", out.c_str());
    if (dlclose(library) != 0 || result != 0) {
      std::fprintf(stderr, "cycle %d: result %d\n", i, static_cast<int>(result));
      return 1;
    }
  }
  std::printf("%d cycles\n", cycles);
  return 0;
}
