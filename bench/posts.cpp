// Small posts in one process, for the benchmarks: through QelUrlPostData or
// through the same libcurl easy calls written directly (a new handle per
// post, the same options, the reply to a file), on one or more threads.
//   bench_posts library|direct URL COUNT THREADS FOLDER [BYTES]
// BYTES: a body of that many bytes in place of a short form.
// Prints "calls N errors E seconds S calls_per_second R".
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ZELTOurl.h"

namespace {

std::size_t WriteReply(char* data, std::size_t size, std::size_t count, void* stream) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(stream));
}

// What QelUrlPostData does, without the library.
int DirectPost(const char* url, const char* body, const char* out) {
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return CURLE_FAILED_INIT;
  curl_easy_setopt(handle, CURLOPT_URL, url);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteReply);
  std::FILE* file = std::fopen(out, "wb");
  if (file == nullptr) {
    curl_easy_cleanup(handle);
    return -1;
  }
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, file);
  int result = curl_easy_perform(handle);
  if (std::fclose(file) != 0 && result == 0) result = CURLE_WRITE_ERROR;
  curl_easy_cleanup(handle);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: bench_posts library|direct URL COUNT THREADS FOLDER [BYTES]\n");
    return 2;
  }
  const bool direct = std::string(argv[1]) == "direct";
  const std::string url = argv[2];
  const long count = std::atol(argv[3]);
  const int threads = std::atoi(argv[4]);
  const std::string folder = argv[5];
  const std::string body =
      argc == 7 ? std::string(std::strtoul(argv[6], nullptr, 10), 'a') : "name=value&n=42";
  // The library sets libcurl up when it is loaded; the direct side does it here.
  if (direct) curl_global_init(CURL_GLOBAL_ALL);

  std::atomic<long> next{0};
  std::atomic<long> errors{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::string out = folder + "/reply-" + std::to_string(t);
      while (next.fetch_add(1) < count) {
        const int result =
            direct ? DirectPost(url.c_str(), body.c_str(), out.c_str())
                   : QelUrlPostData("", 0, "", "", url.c_str(), body.c_str(), out.c_str());
        if (result != 0) ++errors;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("calls %ld errors %ld seconds %.3f calls_per_second %.1f\n", count, errors.load(),
              seconds, static_cast<double>(count) / seconds);
  if (direct) curl_global_cleanup();
  return errors.load() == 0 ? 0 : 1;
}
