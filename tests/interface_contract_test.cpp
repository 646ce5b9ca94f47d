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
#include "support/test_server.h"

namespace {

// The calling thread's allocation counter. Once armed, allocation number
// fail_at fails, every other one succeeds.
thread_local long allocations = 0;
thread_local long fail_at = 0;
thread_local bool fail_cxx_only = false;
thread_local bool no_handle = false;
// Set by the trace when a download's transfer completed: its statistics are
// traced only then.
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

namespace {

using testing_support::Exists;
using testing_support::HttpReply;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::WriteFile;

const std::string kBody = "line one\nline two\n";

struct Operation {
  const char* name;
  int arguments;  // string arguments, in order
  // Calls the operation with these string arguments; a null stays null.
  std::function<int32_t(const std::vector<const char*>&, int32_t port)> call;
  // The string arguments of a call to url, proxy and credentials as given.
  std::function<std::vector<std::string>(const std::string& proxy, const std::string& user,
                                         const std::string& url, const std::string& out)>
      arguments_for;
  // What sFileOut holds after success.
  std::function<std::string(const std::string& out)> success;
  // The capture or partial reply it may hold after a failure.
  std::string failure_upper_bound;
};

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

  std::vector<Operation> Operations() const {
    const std::string attached = attachment;
    return {
        {"QelUrlPostData", 6,
         [](const std::vector<const char*>& a, int32_t port) {
           return Counted([&] { return QelUrlPostData(a[0], port, a[1], a[2], a[3], a[4], a[5]); });
         },
         [](const std::string& proxy, const std::string& user, const std::string& url,
            const std::string& out) {
           return std::vector<std::string>{proxy, user, "pw", url, "a=1", out};
         },
         [](const std::string&) { return kBody; }, kBody},
        {"QelUrlPostDataAndFile", 8,
         [](const std::vector<const char*>& a, int32_t port) {
           std::vector<char> parameters;
           if (a[4] != nullptr) {
             parameters.assign(a[4], a[4] + std::strlen(a[4]) + 1);
           }
           return Counted([&] {
             return QelUrlPostDataAndFile(a[0], port, a[1], a[2], a[3],
                                          a[4] != nullptr ? parameters.data() : nullptr, a[5], a[6],
                                          a[7]);
           });
         },
         [attached](const std::string& proxy, const std::string& user, const std::string& url,
                    const std::string& out) {
           return std::vector<std::string>{proxy, user, "pw", url, "a=1&b=2", "f", attached, out};
         },
         [](const std::string&) { return std::string("line one\r\nline two\r\n"); },
         "line one\r\nline two\r\n"},
        {"QelUrlSendMsgAndFile", 13,
         [](const std::vector<const char*>& a, int32_t port) {
           return Counted([&] {
             return QelUrlSendMsgAndFile(a[0], port, a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8],
                                         a[9], a[10], a[11], a[12]);
           });
         },
         [attached](const std::string& proxy, const std::string& user, const std::string& url,
                    const std::string& out) {
           return std::vector<std::string>{proxy, user, "pw", url, "d",      "m", "p",
                                           "de",  "te", "tm", "k", attached, out};
         },
         [](const std::string&) { return std::string("line one\r\nline two\r\n"); },
         "line one\r\nline two\r\n"},
        {"QelUrlDownloadKT", 6,
         [](const std::vector<const char*>& a, int32_t port) {
           return Counted(
               [&] { return QelUrlDownloadKT(a[0], port, a[1], a[2], a[3], a[4], a[5]); });
         },
         [](const std::string& proxy, const std::string& user, const std::string& url,
            const std::string& out) {
           return std::vector<std::string>{proxy, user, "pw", url, "file=x", out};
         },
         [this](const std::string&) { return dir.File("got.bin"); }, Reply().bytes},
    };
  }

  static std::vector<const char*> Pointers(const std::vector<std::string>& strings) {
    std::vector<const char*> pointers;
    for (const std::string& text : strings) {
      pointers.push_back(text.c_str());
    }
    return pointers;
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
  for (const Operation& operation : Operations()) {
    const auto strings = operation.arguments_for("", "", server.Url(), out);
    ASSERT_EQ(static_cast<int>(strings.size()), operation.arguments);
    for (int position = 0; position < operation.arguments; ++position) {
      SCOPED_TRACE(std::string(operation.name) + ", null argument #" + std::to_string(position));
      auto pointers = Pointers(strings);
      pointers[position] = nullptr;
      EXPECT_EQ(operation.call(pointers, 0), CURLE_BAD_FUNCTION_ARGUMENT);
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
    for (const Operation& operation : Operations()) {
      SCOPED_TRACE(std::string(operation.name) + ": " + c.what);
      const auto strings = operation.arguments_for("", "", server.Url(), c.out);
      c.before();
      const int32_t result = operation.call(Pointers(strings), 0);
      EXPECT_NE(std::find(c.results.begin(), c.results.end(), result), c.results.end()) << result;
      EXPECT_FALSE(Exists(c.out));
    }
  }
  ExpectNoEarlierConnection();
  ExpectNoStrayFiles();
}

TEST_F(InterfaceContractTest, ARefusedConnectionGivesLibcurlsCodeAndAnEmptyFile) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testing_support::UnusedPort()) + "/";
  for (const Operation& operation : Operations()) {
    WriteFile(out, "stale");
    EXPECT_EQ(operation.call(Pointers(operation.arguments_for("", "", url, out)), 0),
              CURLE_COULDNT_CONNECT)
        << operation.name;
    EXPECT_EQ(ReadFile(out), "") << operation.name;
  }
  ExpectNoStrayFiles();
}

// The test server stands in for the proxy when credentials are given: it
// answers the absolute request as the origin would.
TEST_F(InterfaceContractTest, EveryAllocationOfACallFailingInTurn) {
  zeltourl::SetTraceSink([](const char* message) {
    if (std::strncmp(message, "QelUrlDownloadKT: tempo totale", 30) == 0) {
      transfer_completed = true;
    }
  });
  constexpr long kBound = 20000;
  for (const Operation& operation : Operations()) {
    for (const bool with_proxy : {false, true}) {
      SCOPED_TRACE(std::string(operation.name) + (with_proxy ? " through a proxy" : ""));
      const std::string url = with_proxy ? "http://origin.invalid/t" : server.Url("/t");
      const auto strings = operation.arguments_for(with_proxy ? "127.0.0.1" : "",
                                                   with_proxy ? "user" : "", url, out);
      const int32_t port = with_proxy ? server.port() : 0;
      long k = 1;
      for (; k <= kBound; ++k) {
        Reset();
        const auto pointers = Pointers(strings);
        Arm(k);
        const int32_t result = operation.call(pointers, port);
        const bool failed_one = allocations >= k;
        SCOPED_TRACE("allocation #" + std::to_string(k) + " failed, result " +
                     std::to_string(result));
        if (result == 0) {
          EXPECT_EQ(ReadFile(out), operation.success(out));
          if (std::string(operation.name) == "QelUrlDownloadKT") {
            EXPECT_EQ(ReadFile(dir.File("got.bin")), kBody);
          }
        } else {
          EXPECT_TRUE(failed_one) << "a failure with no failed allocation";
          EXPECT_FALSE(Exists(dir.File("got.bin")));
          if (Exists(out) && !operation.failure_upper_bound.empty()) {
            const std::string held = ReadFile(out);
            EXPECT_EQ(operation.failure_upper_bound.compare(0, held.size(), held), 0) << held;
            // Once the whole reply came, a failure after it keeps all of it.
            if (transfer_completed) {
              EXPECT_EQ(held, operation.failure_upper_bound);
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
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  curl_global_cleanup();
  return status;
}
