// What every exported operation promises at the C interface, in one table
// for all four: a null argument, a missing folder, no transfer handle, a
// refused connection and running out of memory. Then the torture run: each
// allocation of a call fails in turn, the way curl's own torture tests do,
// and every call must still end with a result, its files in one of the
// operation's states, nothing temporary left and nothing leaked.
//
// This program counts and fails the allocations of the calling thread only:
// C++ allocations through a replaced operator new, libcurl's through the
// allocator it is given at set-up, and curl_easy_init through a stand-in.
// Another stand-in, for curl_easy_perform, tells when a transfer completed.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "ZELTOurl.h"
#include "frame/trace.h"
#include "support/files.h"
#include "support/operations.h"
#include "support/test_server.h"

namespace {

// The calling thread's allocation counter. Once armed, allocation number
// fail_at fails, every other one succeeds.
thread_local long allocations = 0;
thread_local long fail_at = 0;
thread_local bool fail_cxx_only = false;
thread_local bool no_handle = false;
// Set when libcurl reported the call's transfer complete: the whole reply
// reached the library's callbacks.
thread_local bool transfer_completed = false;

bool FailThisOne(bool cxx) {
  if (fail_at == 0 || (fail_cxx_only && !cxx)) {
    return false;
  }
  return ++allocations == fail_at;
}

// Set before a call, taking effect only around the library call itself so
// that the test's own allocations are never failed.
thread_local long pending_fail_at = 0;
thread_local bool pending_cxx_only = false;
thread_local bool pending_no_handle = false;

void Arm(long k, bool cxx_only = false) {
  pending_fail_at = k;
  pending_cxx_only = cxx_only;
}

// Wraps one library call.
template <class Call>
int32_t Counted(Call call) {
  transfer_completed = false;
  allocations = 0;
  fail_cxx_only = pending_cxx_only;
  no_handle = pending_no_handle;
  fail_at = pending_fail_at;
  const int32_t result = call();
  fail_at = 0;
  no_handle = false;
  pending_fail_at = 0;
  pending_no_handle = false;
  return result;
}

void* CurlMalloc(size_t size) { return FailThisOne(false) ? nullptr : std::malloc(size); }
void CurlFree(void* p) { std::free(p); }
void* CurlRealloc(void* p, size_t size) {
  return FailThisOne(false) ? nullptr : std::realloc(p, size);
}
char* CurlStrdup(const char* text) {
  if (FailThisOne(false)) {
    return nullptr;
  }
  const std::size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) {
    std::memcpy(copy, text, size);
  }
  return copy;
}
void* CurlCalloc(size_t count, size_t size) {
  return FailThisOne(false) ? nullptr : std::calloc(count, size);
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = FailThisOne(true) ? nullptr : std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// Stands in for libcurl's: no handle while no_handle is set on this thread.
extern "C" CURL* curl_easy_init() {
  using Init = CURL* (*)();
  static const auto real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "curl_easy_init"));
  return no_handle ? nullptr : real();
}

// Stands in for libcurl's, noting a transfer that completed.
extern "C" CURLcode curl_easy_perform(CURL* handle) {
  using Perform = CURLcode (*)(CURL*);
  static const auto real = reinterpret_cast<Perform>(dlsym(RTLD_NEXT, "curl_easy_perform"));
  const CURLcode result = real(handle);
  transfer_completed = transfer_completed || result == CURLE_OK;
  return result;
}

namespace {

using testing_support::Exists;
using testing_support::HttpReply;
using testing_support::kOperations;
using testing_support::Operation;
using testing_support::Pointers;
using testing_support::ReadFile;
using testing_support::Stored;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::WriteFile;

const std::string kBody = "line one\nline two\n";
const std::string kBodyAsText = "line one\r\nline two\r\n";

class InterfaceContractTest : public ::testing::Test {
 protected:
  InterfaceContractTest() {
    WriteFile(attachment, "attached bytes");
    server.SetReply(Reply());
  }

  // The reply every call gets, as the server sends it.
  static testing_support::Reply Reply() {
    return HttpReply(200, kBody, {"Content-disposition: filename=got.bin"});
  }

  // The string arguments of a call through proxy, with credentials when
  // user is given.
  std::vector<std::string> Strings(const Operation& operation, const std::string& proxy,
                                   const std::string& user, const std::string& url,
                                   const std::string& response) const {
    testing_support::CallArguments call;
    call.proxy = proxy;
    call.user = user;
    call.password = "pw";
    call.url = url;
    call.parameters = "a=1&b=2";
    call.attachment = attachment;
    call.out = response;
    return operation.strings(call);
  }

  // Calls the operation, counting only the library's own allocations.
  static int32_t Invoke(const Operation& operation, const std::vector<char*>& strings,
                        int32_t port) {
    return Counted([&] { return operation.invoke(strings.data(), port); });
  }

  // What sFileOut holds after a success.
  std::string Success(const Operation& operation) const {
    switch (operation.stored) {
      case Stored::kBody:
        return kBody;
      case Stored::kBodyAsText:
        return kBodyAsText;
      case Stored::kSavedPath:
        return dir.File("got.bin");
    }
    return "";
  }

  // What sFileOut may hold after a failure, at most: the reply's body as
  // stored, or for a download the whole reply as captured.
  static std::string FailureUpperBound(const Operation& operation) {
    switch (operation.stored) {
      case Stored::kBody:
        return kBody;
      case Stored::kBodyAsText:
        return kBodyAsText;
      case Stored::kSavedPath:
        return Reply().bytes;
    }
    return "";
  }

  // The folder holds what it held before the call, and at most the files
  // the operation may leave: never a temporary one.
  void ExpectNoStrayFiles() const {
    for (const std::string& name : dir.List()) {
      EXPECT_TRUE(name == "attachment.bin" || name == "out.txt" || name == "got.bin")
          << "left in the folder: " << name;
    }
  }

  // Connections are accepted in order: had an earlier call connected, the
  // server would count two by the time this call has been answered.
  void ExpectNoEarlierConnection() {
    const std::string probe = dir.File("probe.bin");
    ASSERT_EQ(QelUrlPostData("", 0, "", "", server.Url("/probe").c_str(), "", probe.c_str()), 0);
    std::remove(probe.c_str());
    EXPECT_EQ(server.connections(), 1);
  }

  void Reset() const {
    std::remove(out.c_str());
    std::remove(dir.File("got.bin").c_str());
  }

  TestServer server;
  TempDir dir;
  const std::string out = dir.File("out.txt");
  const std::string attachment = dir.File("attachment.bin");
};

TEST_F(InterfaceContractTest, ANullArgumentIsRefusedWithNothingTouched) {
  for (const Operation& operation : kOperations) {
    auto strings = Strings(operation, "", "", server.Url(), out);
    for (std::size_t position = 0; position < strings.size(); ++position) {
      SCOPED_TRACE(std::string(operation.name) + ", null argument #" + std::to_string(position));
      auto pointers = Pointers(strings);
      pointers[position] = nullptr;
      EXPECT_EQ(Invoke(operation, pointers, 0), CURLE_BAD_FUNCTION_ARGUMENT);
      EXPECT_FALSE(Exists(out));
    }
  }
  ExpectNoEarlierConnection();
  ExpectNoStrayFiles();
}

TEST_F(InterfaceContractTest, EachFailureBeforeTheTransferTouchesNothingAndSendsNothing) {
  struct Case {
    const char* what;
    std::string out;
    std::function<void()> before;
    std::vector<int32_t> results;  // any of them
  };
  const std::vector<Case> cases = {
      {"a missing folder", dir.File("no/such/folder/out.txt"), [] {}, {ZELTOURL_FILE_ERROR}},
      {"no transfer handle", out, [] { pending_no_handle = true; }, {CURLE_FAILED_INIT}},
      // The first allocation is the handle's when an operation needs nothing
      // before it, and libcurl then gives no handle.
      {"out of memory at the first allocation",
       out,
       [] { Arm(1); },
       {CURLE_OUT_OF_MEMORY, CURLE_FAILED_INIT}},
  };
  for (const Case& c : cases) {
    for (const Operation& operation : kOperations) {
      SCOPED_TRACE(std::string(operation.name) + ": " + c.what);
      auto strings = Strings(operation, "", "", server.Url(), c.out);
      const auto pointers = Pointers(strings);
      c.before();
      const int32_t result = Invoke(operation, pointers, 0);
      EXPECT_NE(std::find(c.results.begin(), c.results.end(), result), c.results.end()) << result;
      EXPECT_FALSE(Exists(c.out));
    }
  }
  ExpectNoEarlierConnection();
  ExpectNoStrayFiles();
}

TEST_F(InterfaceContractTest, ARefusedConnectionGivesLibcurlsCodeAndAnEmptyFile) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testing_support::UnusedPort()) + "/";
  for (const Operation& operation : kOperations) {
    WriteFile(out, "stale");
    auto strings = Strings(operation, "", "", url, out);
    EXPECT_EQ(Invoke(operation, Pointers(strings), 0), CURLE_COULDNT_CONNECT) << operation.name;
    EXPECT_EQ(ReadFile(out), "") << operation.name;
  }
  ExpectNoStrayFiles();
}

// The test server stands in for the proxy when credentials are given: it
// answers the absolute request as the origin would.
TEST_F(InterfaceContractTest, EveryAllocationOfACallFailingInTurn) {
  constexpr long kBound = 20000;
  for (const Operation& operation : kOperations) {
    for (const bool with_proxy : {false, true}) {
      SCOPED_TRACE(std::string(operation.name) + (with_proxy ? " through a proxy" : ""));
      const std::string url = with_proxy ? "http://origin.invalid/t" : server.Url("/t");
      auto strings =
          Strings(operation, with_proxy ? "127.0.0.1" : "", with_proxy ? "user" : "", url, out);
      const int32_t port = with_proxy ? server.port() : 0;
      long k = 1;
      for (; k <= kBound; ++k) {
        Reset();
        const auto pointers = Pointers(strings);
        Arm(k);
        const int32_t result = Invoke(operation, pointers, port);
        const bool failed_one = allocations >= k;
        SCOPED_TRACE("allocation #" + std::to_string(k) + " failed, result " +
                     std::to_string(result));
        if (result == 0) {
          EXPECT_EQ(ReadFile(out), Success(operation));
          if (operation.stored == Stored::kSavedPath) {
            EXPECT_EQ(ReadFile(dir.File("got.bin")), kBody);
          }
        } else {
          EXPECT_TRUE(failed_one) << "a failure with no failed allocation";
          EXPECT_FALSE(Exists(dir.File("got.bin")));
          if (Exists(out)) {
            const std::string bound = FailureUpperBound(operation);
            const std::string held = ReadFile(out);
            EXPECT_EQ(bound.compare(0, held.size(), held), 0) << held;
            // Once the whole reply came, a failure after it keeps all of it.
            if (transfer_completed) {
              EXPECT_EQ(held, bound);
            }
          }
        }
        ExpectNoStrayFiles();
        if (!failed_one) {
          EXPECT_EQ(result, 0);
          break;
        }
        if (HasFailure()) {
          break;
        }
      }
      EXPECT_LT(k, kBound) << "the calls never completed without a failure";
      EXPECT_GT(k, 10) << "too few allocations counted to be believed";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
  curl_global_init_mem(CURL_GLOBAL_ALL, CurlMalloc, CurlFree, CurlRealloc, CurlStrdup, CurlCalloc);
  // The messages are still built, with their allocations, and then dropped.
  zeltourl::SetTraceSink([](const char*) {});
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  curl_global_cleanup();
  return status;
}
