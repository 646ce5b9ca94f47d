// The unpacking alone, for the benchmarks: unpacks a captured reply whose
// first HEADER_SIZE bytes are headers, as the download does after its
// transfer.   bench_unpack CAPTURE HEADER_SIZE
#include "download/unpack.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame/platform.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_unpack CAPTURE HEADER_SIZE\n");
    return 2;
  }
  const std::string folder = zeltourl::platform::WorkingDir(argv[1]);
  return zeltourl::UnpackResponse(argv[1], folder, std::strtoull(argv[2], nullptr, 10)) ? 0 : 1;
}
