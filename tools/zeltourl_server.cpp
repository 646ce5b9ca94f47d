// zeltourl-server: a reference counterpart for the four operations, for
// trying the library without the real server. It serves one folder:
//   POST /download  file=NAME       200 with the naming header and the bytes
//                                   of NAME under the root, 404, or 403 for
//                                   a name that reaches outside the root
//   POST (multipart, any path)      stores the files under ROOT/inbox and
//                                   answers with a receipt of every part
//   POST (anything else)            answers with the fields, name=value a line
//   any other method                405 with "Allow: POST"
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef ZELTOURL_VERSION
#define ZELTOURL_VERSION "unknown"
#endif

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFormBody = std::size_t{64} << 20;
// Numbers tried for one stored upload before giving up; each one taken is
// a file that is already there, so this is only reached by a full inbox.
constexpr unsigned kMaxInboxTries = 100000;

struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  fs::path root = ".";
};

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string UrlDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && FromHex(text[i + 1]) >= 0 &&
               FromHex(text[i + 2]) >= 0) {
      out += static_cast<char>(FromHex(text[i + 1]) * 16 + FromHex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The fields of a URL-encoded body, decoded, in the order they stand.
std::vector<std::pair<std::string, std::string>> Fields(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t start = 0;
  while (start <= body.size()) {
    const std::size_t end = std::min(body.find('&', start), body.size());
    const std::string pair = body.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t equals = pair.find('=');
      fields.emplace_back(UrlDecode(pair.substr(0, equals)),
                          equals == std::string::npos ? "" : UrlDecode(pair.substr(equals + 1)));
    }
    start = end + 1;
  }
  return fields;
}

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  }
  void Update(const char* data, std::size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    std::string hex;
    char byte[3];
    for (unsigned int i = 0; i < length; ++i) {
      std::snprintf(byte, sizeof byte, "%02x", digest[i]);
      hex += byte;
    }
    return hex;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
};

// An open file descriptor, closed when it goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  bool Close() {
    const bool closed = fd_ < 0 || close(fd_) == 0;
    fd_ = -1;
    return closed;
  }

 private:
  int fd_ = -1;
};

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// The stored uploads, ROOT/inbox/NNNNNN-BASENAME. Each file is created
// exclusively, so nothing already there, a file or a link, is ever replaced;
// the numbers go on from the highest one found when the server started.
class Inbox {
 public:
  explicit Inbox(fs::path folder) : folder_(std::move(folder)), last_(HighestNumber(folder_)) {}

  const fs::path& folder() const { return folder_; }

  // Creates a new file for an upload called `filename` and sets `stored` to
  // its name in the inbox; an invalid descriptor when none can be created.
  Descriptor Create(const std::string& filename, std::string& stored) {
    std::error_code ignored;
    fs::create_directories(folder_, ignored);
    const std::string base = BaseName(filename);
    for (unsigned tries = 0; tries < kMaxInboxTries; ++tries) {
      char prefix[32];
      std::snprintf(prefix, sizeof prefix, "%06u-", ++last_);
      stored = prefix + base;
      const int fd = open((folder_ / stored).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd >= 0 || errno != EEXIST) return Descriptor(fd);
    }
    return Descriptor();
  }

 private:
  // An upload keeps the base name it came with, whichever separator it used.
  static std::string BaseName(const std::string& filename) {
    std::string base = filename;
    const std::size_t slash = base.find_last_of("\\/");
    if (slash != std::string::npos) base = base.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") base = "upload";
    return base;
  }

  static unsigned HighestNumber(const fs::path& folder) {
    unsigned highest = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) return highest;
    while (const dirent* entry = readdir(dir.get())) {
      char* end = nullptr;
      const unsigned long number = std::strtoul(entry->d_name, &end, 10);
      const bool numbered = entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && *end == '-';
      if (numbered && number > highest && number < 0xffffffffUL) {
        highest = static_cast<unsigned>(number);
      }
    }
    return highest;
  }

  fs::path folder_;
  std::atomic<unsigned> last_;
};

// A part of a multipart request as it streams in.
struct ReceivedPart {
  std::string name;
  std::string filename;
  std::size_t size = 0;
  Sha256 sha;
  std::string stored;  // path under the root, for file parts
  Descriptor file;
  bool created = false;  // `stored` is this request's own file
};

void Receipt(Inbox& inbox, const httplib::ContentReader& reader, httplib::Response& response) {
  std::vector<std::unique_ptr<ReceivedPart>> parts;
  bool failed = false;
  reader(
      [&](const httplib::MultipartFormData& header) {
        auto part = std::make_unique<ReceivedPart>();
        part->name = header.name;
        part->filename = header.filename;
        if (!header.filename.empty()) {
          std::string stored;
          part->file = inbox.Create(header.filename, stored);
          part->stored = "inbox/" + stored;
          part->created = part->file.get() >= 0;
          failed = failed || !part->created;
        }
        parts.push_back(std::move(part));
        return !failed;
      },
      [&](const char* data, std::size_t size) {
        ReceivedPart& part = *parts.back();
        part.size += size;
        part.sha.Update(data, size);
        if (part.file.get() >= 0) failed = failed || !WriteAll(part.file.get(), data, size);
        return !failed;
      });
  std::string receipt;
  for (const auto& part : parts) {
    failed = !part->file.Close() || failed;
    receipt +=
        "part " + part->name + " size " + std::to_string(part->size) + " sha256 " + part->sha.Hex();
    if (!part->filename.empty()) {
      receipt += " file " + part->filename + " stored " + part->stored;
    }
    receipt += "\n";
  }
  if (failed) {
    // What could not be stored in full is not left looking like an upload.
    for (const auto& part : parts) {
      if (part->created) unlink((inbox.folder().parent_path() / part->stored).c_str());
    }
  }
  response.status = failed ? 500 : 200;
  response.set_content(failed ? "cannot store the upload\n" : receipt, "text/plain");
}

// The file of the root that a download names, or why there is none.
int Resolve(const fs::path& root, const std::string& name, fs::path& file) {
  std::error_code error;
  const fs::path base = fs::canonical(root, error);
  if (error || name.empty()) return 404;
  file = fs::weakly_canonical(base / fs::path(name), error);
  if (error) return 404;
  // Inside the root after every "..", absolute part and symbolic link is
  // resolved; anything else is refused.
  const auto [base_end, file_at] =
      std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  if (base_end != base.end() || file_at == file.end()) return 403;
  return fs::is_regular_file(file, error) ? 200 : 404;
}

void Download(const Options& options, const std::string& body, httplib::Response& response) {
  std::string name;
  for (const auto& [field, value] : Fields(body)) {
    if (field == "file") {
      name = value;
      break;
    }
  }
  fs::path file;
  response.status = Resolve(options.root, name, file);
  if (response.status != 200) {
    response.set_content(response.status == 403 ? "outside the root\n" : "no such file\n",
                         "text/plain");
    return;
  }
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  const std::size_t size = fs::file_size(file);
  response.set_header("Content-disposition", "filename=" + file.filename().string());
  response.set_content_provider(
      size, "application/octet-stream",
      [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        char block[1 << 16];
        in->seekg(static_cast<std::streamoff>(offset));
        in->read(block, static_cast<std::streamsize>(std::min(length, sizeof block)));
        const std::streamsize got = in->gcount();
        return got > 0 && sink.write(block, static_cast<std::size_t>(got));
      });
}

void Echo(const std::string& body, httplib::Response& response) {
  std::string text;
  for (const auto& [name, value] : Fields(body)) {
    text += name + "=" + value + "\n";
  }
  response.set_content(text, "text/plain");
}

void NotAllowed(const httplib::Request&, httplib::Response& response) {
  response.status = 405;
  response.set_header("Allow", "POST");
  response.set_content("only POST is served here\n", "text/plain");
}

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
// take its port back from connections still in TIME_WAIT. SO_REUSEPORT,
// which cpp-httplib would also set, is left out: it lets a second server
// bind a busy port and take half of its connections.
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
    "usage: zeltourl-server [--host HOST] [--port N] [--root DIR]\n"
    "       zeltourl-server --help | --version\n\n"
    "A reference server for the ZELTOurl operations.\n\n"
    "  --host HOST   address to listen on (default 127.0.0.1)\n"
    "  --port N      port to listen on, 0 to 65535; 0 for one of the system's choice\n"
    "                (default 8080)\n"
    "  --root DIR    folder served for downloads; uploads go to DIR/inbox (default .)\n"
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
      std::printf("zeltourl-server %s (cpp-httplib %s, %s)\n", ZELTOURL_VERSION, CPPHTTPLIB_VERSION,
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
    if (arg != "--host" && arg != "--port" && arg != "--root") {
      return UsageError("unknown option: " + arg);
    }
    if (equals == std::string::npos) {
      if (i + 1 >= argc) return UsageError(arg + " needs a value");
      value = argv[++i];
    }
    if (arg == "--host") {
      if (value.empty()) return UsageError("--host needs a value");
      options.host = value;
    } else if (arg == "--port") {
      char* end = nullptr;
      errno = 0;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || errno != 0 || value[0] == '-' || value[0] == '+' ||
          port > 65535) {
        return UsageError("--port: not a port number (0 to 65535): " + value);
      }
      options.port = static_cast<int>(port);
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

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseOptions(argc, argv, options);
  if (parsed >= 0) return parsed;
  if (!RootIsAFolder(options.root)) return 1;

  // SIGINT and SIGTERM stop the server from a thread of their own.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Inbox inbox(options.root / "inbox");
  httplib::Server server;
  server.set_socket_options(ListenerOptions);
  server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
    const std::string length = request.get_header_value("Content-Length");
    std::fprintf(stderr, "%s %s %s %s %d %s\n", TimeStamp().c_str(), request.remote_addr.c_str(),
                 request.method.c_str(), request.target.c_str(), response.status,
                 length.empty() ? "-" : length.c_str());
  });
  server.Post(R"(/.*)",
              [&options, &inbox](const httplib::Request& request, httplib::Response& response,
                                 const httplib::ContentReader& reader) {
                if (request.is_multipart_form_data()) {
                  Receipt(inbox, reader, response);
                  return;
                }
                std::string body;
                const bool read = reader([&body](const char* data, std::size_t size) {
                  body.append(data, size);
                  return body.size() <= kMaxFormBody;
                });
                if (!read) {
                  response.status = 413;
                  return;
                }
                if (request.path == "/download") {
                  Download(options, body, response);
                } else {
                  Echo(body, response);
                }
              });
  // GET also answers HEAD.
  server.Get(R"(/.*)", NotAllowed);
  server.Put(R"(/.*)", NotAllowed);
  server.Patch(R"(/.*)", NotAllowed);
  server.Delete(R"(/.*)", NotAllowed);
  server.Options(R"(/.*)", NotAllowed);

  const int port = options.port == 0
                       ? server.bind_to_any_port(options.host)
                       : (server.bind_to_port(options.host, options.port) ? options.port : -1);
  if (port < 0) {
    std::fprintf(stderr, "zeltourl-server: %s\n",
                 WhyNotListening(options.host, options.port).c_str());
    return 1;
  }
  std::printf("zeltourl-server: listening on http://%s:%d/ serving %s\n", options.host.c_str(),
              port, fs::absolute(options.root).c_str());
  std::fflush(stdout);

  std::thread stopper([&server, &stop_signals] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    server.stop();
  });
  server.listen_after_bind();
  // The listener may also end on its own; wake the stopper so it can end.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return 0;
}
