// Loads the built shared library with dlopen, as a host does, and counts the
// libcurl global calls it makes. This program defines those two functions
// and exports them, so the library's references bind here; they forward to
// libcurl's own.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "support/files.h"
#include "support/test_server.h"

namespace {

int init_calls = 0;
long init_flags = -1;
int cleanup_calls = 0;

template <class Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  failures += ok ? 0 : 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CURLcode curl_global_init(long flags) {
  ++init_calls;
  init_flags = flags;
  return Next<CURLcode (*)(long)>("curl_global_init")(flags);
}

extern "C" __attribute__((visibility("default"))) void curl_global_cleanup(void) {
  ++cleanup_calls;
  Next<void (*)()>("curl_global_cleanup")();
}

int main() {
  // Links libcurl into this program's global scope, where the forwarding
  // above finds it.
  std::printf("libcurl %s\n", curl_version_info(CURLVERSION_NOW)->version);
  testing_support::TestServer server;
  testing_support::TempDir dir;
  server.SetReply(testing_support::HttpReply(200, "loaded"));

  void* library = dlopen(ZELTOURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  Check(library != nullptr, std::string("dlopen ") + (library ? "" : dlerror()));
  if (library == nullptr) {
    return 1;
  }
  Check(init_calls == 1 && init_flags == CURL_GLOBAL_ALL,
        "one curl_global_init(CURL_GLOBAL_ALL) at load, saw " + std::to_string(init_calls));
  Check(cleanup_calls == 0, "no curl_global_cleanup while loaded");

  using PostData = int32_t (*)(const char*, int32_t, const char*, const char*, const char*,
                               const char*, const char*);
  const auto post = reinterpret_cast<PostData>(dlsym(library, "QelUrlPostData"));
  Check(post != nullptr, "QelUrlPostData found by name");
  Check(dlsym(library, "_ZN8zeltourl8Transfer7PerformEv") == nullptr,
        "internal functions are not exported");
  if (post != nullptr) {
    const std::string out = dir.File("reply");
    Check(post("", 0, "", "", server.Url().c_str(), "x=1", out.c_str()) == 0, "a post succeeds");
    Check(testing_support::ReadFile(out) == "loaded", "the reply is stored");
  }

  Check(dlclose(library) == 0, "dlclose");
  Check(init_calls == 1, "no further curl_global_init");
  Check(cleanup_calls == 1, "one curl_global_cleanup at unload");
  return failures == 0 ? 0 : 1;
}
