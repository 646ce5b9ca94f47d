// zeltourl-server: a reference counterpart for the four operations, for
// trying the library without the real server. It serves one folder:
//   POST /download  file=NAME       200 with the naming header and the bytes
//                                   of NAME under the root, 404, or 403 for
//                                   a name that reaches outside the root
//   POST (multipart, any path)      stores the files under ROOT/inbox and
//                                   answers with a receipt of every part
//   POST (anything else)            answers with the fields, name=value a line
//   any other method                405 with "Allow: POST"
#include <malloc.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/version.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "connection.h"
#include "descriptor.h"
#include "handlers.h"
#include "inbox.h"

#ifndef ZELTOURL_VERSION
#define ZELTOURL_VERSION "unknown"
#endif

namespace fs = std::filesystem;
using zeltourl_server::Descriptor;

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  fs::path root = ".";
  zeltourl_server::Limits limits;
  // What requests under way hold in memory together, in MiB.
  std::size_t memory = 256;
};

// The time now in UTC, ISO 8601 with milliseconds: 2027-05-01T09:30:00.123Z.
std::string TimeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis));
  return text;
}

// The socket options of the listener: SO_REUSEADDR lets a restarted server
// take its port back from connections still in TIME_WAIT. SO_REUSEPORT is
// left out: it would let a second server bind a busy port and take half of
// its connections.
void ListenerOptions(int socket) {
  const int yes = 1;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Why HOST:PORT cannot be listened on, found by binding it the way the
// server does.
std::string WhyNotListening(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int resolved = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0) return "cannot listen on " + host + ": " + gai_strerror(resolved);
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, freeaddrinfo);
  std::string reason = "cannot listen on " + host + ":" + service;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    Descriptor probe(
        socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
    if (probe.get() < 0) {
      reason += std::string(": ") + std::strerror(errno);
      continue;
    }
    ListenerOptions(probe.get());
    if (bind(probe.get(), address->ai_addr, address->ai_addrlen) != 0) {
      if (errno == EADDRINUSE) return "port " + service + " is in use";
      return reason + ": " + std::strerror(errno);
    }
  }
  return reason;
}

const char kUsage[] =
    "usage: zeltourl-server [--host HOST] [--port N] [--root DIR] [--request-time S]\n"
    "                       [--head-time S] [--idle-time S] [--silence-time S]\n"
    "                       [--memory MIB]\n"
    "       zeltourl-server --help | --version\n\n"
    "A reference server for the ZELTOurl operations.\n\n"
    "  --host HOST   address to listen on, an IPv6 one with or without brackets\n"
    "                (default 127.0.0.1)\n"
    "  --port N      port to listen on, 0 to 65535; 0 for one of the system's choice\n"
    "                (default 8080)\n"
    "  --root DIR    folder served for downloads; uploads go to DIR/inbox (default .)\n"
    "  --request-time S\n"
    "                seconds a request may take to come, from its first byte to the\n"
    "                end of its body (default 300)\n"
    "  --head-time S\n"
    "                seconds a request's line and headers may take to come\n"
    "                (default 30)\n"
    "  --idle-time S\n"
    "                seconds a connection is kept without a request (default 60)\n"
    "  --silence-time S\n"
    "                seconds without a byte moving, within a request or its answer,\n"
    "                that end its connection (default 5)\n"
    "  --memory MIB  MiB that requests under way hold in memory together: bodies\n"
    "                that are not multipart, and the part heads and names of\n"
    "                multipart ones (default 256)\n"
    "  --help        show this help\n"
    "  --version     show the version\n\n"
    "  POST /download with file=NAME   the file NAME of the root, named by\n"
    "                                  \"Content-disposition: filename=\"\n"
    "  POST multipart/form-data        a receipt: every part, its size and SHA-256\n"
    "  POST anything else              the fields received, name=value a line\n"
    "  any other method                405, \"Allow: POST\"\n\n"
    "Every request is logged on standard error: time (UTC), client, method,\n"
    "target with its query, status and request length.\n"
    "Exit status: 0 after SIGINT or SIGTERM, 1 when the root is no folder or the\n"
    "port cannot be listened on, 2 for a usage error.\n";

int UsageError(const std::string& reason) {
  std::fprintf(stderr,
               "zeltourl-server: %s\n"
               "try 'zeltourl-server --help'\n",
               reason.c_str());
  return 2;
}

// Reads the options, "--name value" or "--name=value". Returns -1 to go on,
// or the exit status.
int ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version" || arg == "-V") {
      std::printf("zeltourl-server %s (Boost.Beast %d.%d.%d, %s)\n", ZELTOURL_VERSION,
                  BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000, BOOST_VERSION % 100,
                  OpenSSL_version(OPENSSL_VERSION));
      return 0;
    }
    if (arg.rfind("--", 0) != 0) return UsageError("unexpected argument: " + arg);
    std::string value;
    const std::size_t equals = arg.find('=');
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg.resize(equals);
    }
    // The options that take a number of seconds, and the limit each sets.
    std::chrono::milliseconds* limit = arg == "--request-time"   ? &options.limits.request
                                       : arg == "--head-time"    ? &options.limits.head
                                       : arg == "--idle-time"    ? &options.limits.idle
                                       : arg == "--silence-time" ? &options.limits.silence
                                                                 : nullptr;
    if (arg != "--host" && arg != "--port" && arg != "--root" && arg != "--memory" &&
        limit == nullptr) {
      return UsageError("unknown option: " + arg);
    }
    if (equals == std::string::npos) {
      if (i + 1 >= argc) return UsageError(arg + " needs a value");
      value = argv[++i];
    }
    if (arg == "--host") {
      // An IPv6 address may come in brackets, as the server's URL shows it.
      if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
        value = value.substr(1, value.size() - 2);
      }
      if (value.empty()) return UsageError("--host needs a value");
      options.host = value;
    } else if (arg == "--port") {
      // Decimal digits only: no sign and no blank, before or after.
      const bool digits =
          !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
      errno = 0;
      const unsigned long port = digits ? std::strtoul(value.c_str(), nullptr, 10) : 0;
      if (!digits || errno != 0 || port > 65535) {
        return UsageError("--port: not a port number (0 to 65535): " + value);
      }
      options.port = static_cast<int>(port);
    } else if (arg == "--memory") {
      const bool digits =
          !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
      errno = 0;
      const unsigned long mib = digits ? std::strtoul(value.c_str(), nullptr, 10) : 0;
      if (!digits || errno != 0 || mib < 1 || mib > 1048576) {
        return UsageError("--memory: not a number of MiB (1 to 1048576): " + value);
      }
      options.memory = mib;
    } else if (limit != nullptr) {
      const bool digits =
          !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
      errno = 0;
      const unsigned long seconds = digits ? std::strtoul(value.c_str(), nullptr, 10) : 0;
      if (!digits || errno != 0 || seconds < 1 || seconds > 86400) {
        return UsageError(arg.append(": not a number of seconds (1 to 86400): ").append(value));
      }
      *limit = std::chrono::seconds(seconds);
    } else {
      if (value.empty()) return UsageError("--root needs a value");
      options.root = value;
    }
  }
  return -1;
}

bool RootIsAFolder(const fs::path& root) {
  struct stat info {};
  if (stat(root.c_str(), &info) != 0) {
    std::fprintf(stderr, "zeltourl-server: --root: %s: %s\n", root.c_str(), std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    std::fprintf(stderr, "zeltourl-server: --root: not a folder: %s\n", root.c_str());
    return false;
  }
  return true;
}

// The server's URL for HOST: an IPv6 address goes in brackets, its zone's
// '%' written as "%25".
std::string Url(const std::string& host, int port) {
  std::string shown = host;
  if (host.find(':') != std::string::npos) {
    shown = "[";
    for (const char c : host) shown += c == '%' ? std::string("%25") : std::string(1, c);
    shown += "]";
  }
  return "http://" + shown + ":" + std::to_string(port) + "/";
}

// A request on a line: time, client, method, target with its query, status
// and the length of the body that came; "-" for what a request too broken
// to read did not give.
void Log(const zeltourl_server::LogEntry& entry) {
  const auto shown = [](const std::string& text) {
    return text.empty() ? "-" : zeltourl_server::Escaped(text, false);
  };
  std::fprintf(stderr, "%s %s %s %s %d %s%s\n", TimeStamp().c_str(), shown(entry.client).c_str(),
               shown(entry.method).c_str(), shown(entry.target).c_str(), entry.status,
               shown(entry.length).c_str(), entry.cut ? " cut" : "");
}

int Serve(const Options& options) {
  // SIGINT and SIGTERM stop the server from a thread of their own.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  zeltourl_server::Inbox inbox(options.root / "inbox");
  zeltourl_server::MemoryBudget budget(options.memory << 20);
  zeltourl_server::Server server{
      options.limits,
      [&options, &inbox, &budget](const zeltourl_server::Request& request,
                                  zeltourl_server::Body& body) {
        return zeltourl_server::Handle(options.root, inbox, budget, request, body);
      },
      Log};

  const int port = server.Bind(options.host, options.port, ListenerOptions);
  if (port < 0) {
    std::fprintf(stderr, "zeltourl-server: %s\n",
                 WhyNotListening(options.host, options.port).c_str());
    return 1;
  }
  std::printf("zeltourl-server: listening on %s serving %s\n", Url(options.host, port).c_str(),
              fs::absolute(options.root).c_str());
  std::fflush(stdout);

  std::thread stopper([&server, &stop_signals] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    server.Shutdown();
  });
  server.Run();
  // The listener may also end on its own: the signal the stopper waits for
  // wakes it, and is never delivered to any other thread.
  kill(getpid(), SIGTERM);
  stopper.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A buffer of 128 KiB or more is mapped on its own and given back to the
  // system when it is freed. The C library would otherwise raise that
  // threshold as such buffers are freed, and keep what a request gave back
  // in the arena of its thread: over hundreds of threads, far more than
  // the memory bound the requests are held to.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  Options options;
  const int parsed = ParseOptions(argc, argv, options);
  if (parsed >= 0) return parsed;
  if (!RootIsAFolder(options.root)) return 1;
  try {
    return Serve(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zeltourl-server: %s\n", error.what());
    return 1;
  }
}
