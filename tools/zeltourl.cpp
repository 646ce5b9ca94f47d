// zeltourl: the library's operations from the command line, with curl's
// conventions: the exit status is the result code, messages name what
// failed, a download never replaces an existing file unless told to, and a
// long transfer shows its progress on a terminal. It uses the library only
// through its public header, as any host does.
#include "ZELTOurl.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kUsageError = 2;
constexpr int kNotOk = 22;        // the server answered another status than 200, as curl --fail
constexpr int kNotReplaced = 23;  // the file could not be put in place, as curl's write error
constexpr std::size_t kHeadLimit = 1 << 20;  // bytes read to find a reply's status line

struct OptionSpec {
  const char* name;        // without the leading "--"
  const char* value_name;  // null for a flag, which takes no value
  const char* help;
  bool required;
};

struct Invocation;

struct Command {
  const char* name;
  const char* summary;
  std::vector<OptionSpec> options;
  int (*run)(const Invocation& invocation);
};

struct Invocation {
  const Command* command = nullptr;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  int32_t port = 0;

  const std::string& Get(const char* name) const {
    static const std::string empty;
    const auto found = values.find(name);
    return found == values.end() ? empty : found->second;
  }
  bool Flag(const char* name) const { return flags.count(name) != 0; }
};

const std::vector<OptionSpec> kCommonOptions = {
    {"verbose", nullptr, "show the library's trace and libcurl's error text on standard error",
     false},
    {"silent", nullptr, "show no progress line", false},
};

const std::vector<OptionSpec> kProxyOptions = {
    {"proxy", "HOST", "HTTP proxy host (default: none)", false},
    {"proxy-port", "N", "proxy port, 0 to 65535 (default: 0, libcurl's default)", false},
    {"proxy-user", "USER", "proxy user name (default: no authentication)", false},
    {"proxy-password", "PASSWORD",
     "proxy password; ZELTOURL_PROXY_PASSWORD in the environment keeps it "
     "out of the process list",
     false},
};

// ---------------------------------------------------------------- paths

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path with its folder resolved to an absolute one; the name is kept.
std::string Absolute(const std::string& path) {
  const std::string folder = FolderOf(path);
  char* real = realpath(folder.empty() ? "." : folder.c_str(), nullptr);
  if (real == nullptr) {
    return path;
  }
  std::string absolute = real;
  std::free(real);
  if (absolute.back() != '/') {
    absolute += '/';
  }
  return absolute + NameOf(path);
}

std::string TempRoot() {
  const char* root = std::getenv("TMPDIR");
  return std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/";
}

bool IsRegularFile(const std::string& path, off_t* size = nullptr) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return false;
  }
  if (size != nullptr) {
    *size = info.st_size;
  }
  return true;
}

// The first `limit` bytes of a file; empty when it is missing.
std::string ReadHead(const std::string& path, std::size_t limit = kHeadLimit) {
  std::string text;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return text;
  }
  char buffer[65536];
  std::size_t got = 0;
  while (text.size() < limit && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, std::min(got, limit - text.size()));
  }
  std::fclose(file);
  return text;
}

// Copies a file from `offset` on into an open stream; errno tells a failure.
bool CopyInto(const std::string& path, long offset, std::FILE* to) {
  std::FILE* from = std::fopen(path.c_str(), "rb");
  if (from == nullptr) {
    return false;
  }
  bool ok = std::fseek(from, offset, SEEK_SET) == 0;
  char buffer[65536];
  std::size_t got = 0;
  while (ok && (got = std::fread(buffer, 1, sizeof buffer, from)) > 0) {
    ok = std::fwrite(buffer, 1, got, to) == got;
  }
  ok = ok && std::ferror(from) == 0;
  const int error = errno;
  std::fclose(from);
  errno = error;
  return ok;
}

// Writes `text` as the whole of `path`, through a symbolic link there, as the
// library writes its output file.
bool WriteWhole(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written;
}

// Puts the bytes of `from`, from `offset` on, at `to`, which is the caller's
// own output file: renamed there when nothing is there yet, otherwise
// copied into it, so that a link, the permissions and hard links of an
// existing file stay as they were, as when the library writes it.
bool PlaceAt(const std::string& from, long offset, const std::string& to) {
  struct stat info {};
  if (offset == 0 && lstat(to.c_str(), &info) != 0 && errno == ENOENT) {
    return std::rename(from.c_str(), to.c_str()) == 0;
  }
  std::FILE* file = std::fopen(to.c_str(), "wb");
  if (file == nullptr) {
    return false;
  }
  const bool copied = CopyInto(from, offset, file);
  const int error = errno;
  const bool closed = std::fclose(file) == 0;
  if (!copied) {
    errno = error;
  }
  return copied && closed;
}

// Moves `from` to `to` unless something already exists at `to` (EEXIST).
bool MoveNoReplace(const std::string& from, const std::string& to) {
#ifdef __linux__
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return false;
  }
#endif
  // Where the file system refuses that rename: link() never replaces either.
  if (link(from.c_str(), to.c_str()) != 0) {
    return false;
  }
  unlink(from.c_str());
  return true;
}

// ---------------------------------------------------------------- fresh folders

// The folders this process made, removed by a signal as well as on return.
struct FreshFolders {
  std::mutex mutex;
  std::set<std::string> paths;
};

FreshFolders& Registry() {
  // Never destroyed: the signal thread may use it while the process exits.
  static FreshFolders* folders = new FreshFolders;
  return *folders;
}

void RemoveTree(const std::string& path) {
  // Bounded: a file the library is still creating can make one pass fail.
  for (int pass = 0; pass < 3; ++pass) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (!error) {
      return;
    }
  }
}

// SIGINT, SIGTERM and SIGHUP are taken by a thread of their own, which
// removes the fresh folders and then ends the process by the same signal.
// Blocked here before any other thread starts, so every later thread, the
// library's and libcurl's included, inherits the mask.
void WatchSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      int signal_number = 0;
      if (sigwait(&set, &signal_number) != 0) {
        return;
      }
      {
        std::lock_guard<std::mutex> lock(Registry().mutex);
        for (const std::string& path : Registry().paths) {
          RemoveTree(path);
        }
        Registry().paths.clear();
      }
      std::signal(signal_number, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, signal_number);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      raise(signal_number);
    }).detach();
  });
}

// An empty folder of this process's own, removed with everything in it when
// it goes out of scope.
class FreshFolder {
 public:
  FreshFolder() = default;
  ~FreshFolder() {
    if (!path_.empty()) {
      std::lock_guard<std::mutex> lock(Registry().mutex);
      RemoveTree(path_);
      Registry().paths.erase(path_);
    }
  }
  FreshFolder(const FreshFolder&) = delete;
  FreshFolder& operator=(const FreshFolder&) = delete;

  // Creates it inside `parent` ("" is the current directory, else it ends in
  // '/'); errno tells a failure.
  bool Create(const std::string& parent) {
    WatchSignals();
    std::string pattern = (parent.empty() ? std::string("./") : parent) + ".zeltourl-XXXXXX";
    std::lock_guard<std::mutex> lock(Registry().mutex);
    if (mkdtemp(pattern.data()) == nullptr) {
      return false;
    }
    path_ = pattern;
    Registry().paths.insert(path_);
    return true;
  }

  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---------------------------------------------------------------- replies

struct ReplyHead {
  int status = 0;  // 0: no status line could be read
  std::string reason;
  long body = 0;  // where the body starts
  bool complete = false;
};

// The final reply's status line and where its body starts. The capture
// starts with the header blocks: an interim 1xx reply, and a proxy's answer
// to CONNECT when it tunnels, come before the final one.
ReplyHead ParseHead(const std::string& capture, bool tunnel) {
  ReplyHead head;
  std::size_t at = 0;
  for (bool first = true; capture.compare(at, 5, "HTTP/") == 0; first = false) {
    std::size_t line_end = capture.find('\n', at);
    std::string line = capture.substr(at, line_end == std::string::npos ? line_end : line_end - at);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) {
      break;
    }
    head.status = std::atoi(line.c_str() + space + 1);
    const std::size_t reason = line.find(' ', space + 1);
    head.reason = reason == std::string::npos ? "" : line.substr(reason + 1);
    head.complete = false;
    // The block ends at its first empty line.
    while (line_end != std::string::npos) {
      const std::size_t next = line_end + 1;
      if (capture.compare(next, 1, "\n") == 0 || capture.compare(next, 2, "\r\n") == 0) {
        at = next + (capture[next] == '\r' ? 2 : 1);
        head.body = static_cast<long>(at);
        head.complete = true;
        break;
      }
      line_end = capture.find('\n', next);
    }
    const bool interim = head.status >= 100 && head.status < 200;
    const bool tunnel_open = first && tunnel && head.status >= 200 && head.status < 300;
    if (!head.complete || (!interim && !tunnel_open)) {
      break;
    }
  }
  return head;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  return text.size() >= std::strlen(prefix) &&
         strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

bool Tunnels(const Invocation& invocation) {
  return !invocation.Get("proxy").empty() && StartsWithNoCase(invocation.Get("url"), "https://");
}

// The name in the capture's naming line, or "" when it has none.
std::string NamedInCapture(const std::string& capture) {
  static const char kPrefix[] = "content-disposition: filename=";
  for (std::size_t at = 0; at < capture.size();) {
    std::size_t end = capture.find('\n', at);
    const std::string line = capture.substr(at, end == std::string::npos ? end : end - at);
    if (StartsWithNoCase(line, kPrefix)) {
      std::string name = line.substr(sizeof kPrefix - 1);
      if (!name.empty() && name.back() == '\r') {
        name.pop_back();
      }
      return name;
    }
    at = end == std::string::npos ? capture.size() : end + 1;
  }
  return "";
}

// ---------------------------------------------------------------- messages

std::string Reason(int error) { return std::strerror(error); }

// Why a file could not be created: the library's open failed on it, and
// opening it again without truncating gives the same reason.
std::string CreateFailure(const std::string& shown, const std::string& path) {
  const std::string what = "cannot create the output file " + shown;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      unlink(path.c_str());
    }
  }
  if (fd >= 0) {
    close(fd);
    return what;
  }
  return what + ": " + Reason(errno);
}

std::string AttachmentFailure(const std::string& path) {
  const std::string what = "cannot read the attachment " + path;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return what + ": " + Reason(errno);
  }
  struct stat info {};
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  close(fd);
  if (S_ISDIR(info.st_mode)) {
    return what + ": " + Reason(EISDIR);
  }
  return regular ? what : what + ": not a regular file";
}

// The host and port that a connection went to: the proxy's, when one is set.
std::string Peer(const Invocation& invocation, bool with_port) {
  const std::string& proxy = invocation.Get("proxy");
  std::string text = proxy.empty() ? invocation.Get("url") : proxy;
  // An IPv6 proxy address is taken as written, as the library takes it.
  if (!proxy.empty() && text.find("://") == std::string::npos &&
      text.find('[') == std::string::npos && text.find(':') != text.rfind(':')) {
    text = "[" + text + "]";
  }
  if (text.find("://") == std::string::npos) {
    text = "http://" + text;
  }
  std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return "";
  }
  std::string peer = (proxy.empty() ? "" : "proxy ") + std::string(host);
  curl_free(host);
  if (with_port) {
    char* port = nullptr;
    std::string number;
    if (!proxy.empty() && invocation.port != 0) {
      number = std::to_string(invocation.port);
    } else if (curl_url_get(url.get(), CURLUPART_PORT, &port,
                            proxy.empty() ? CURLU_DEFAULT_PORT : 0) == CURLUE_OK) {
      number = port;
      curl_free(port);
    } else {
      number = "1080";  // libcurl's proxy port
    }
    peer += " port " + number;
  }
  return peer;
}

int ExitStatus(int32_t result) {
  if (result == ZELTOURL_FILE_ERROR) {
    return 1;
  }
  return result > 0 && result < 256 ? static_cast<int>(result) : 1;
}

// Reports a failed operation: its result code and what it means here.
int Failed(const Invocation& invocation, int32_t result, const std::string& meaning) {
  std::fprintf(stderr, "zeltourl: %s failed: result %d: %s\n", invocation.command->name,
               static_cast<int>(result), meaning.c_str());
  return ExitStatus(result);
}

// The meaning of a positive result, with the peer, the attachment or the
// proxy's page that it concerns.
std::string Meaning(const Invocation& invocation, int32_t result, const std::string& kept_in) {
  std::string meaning = curl_easy_strerror(static_cast<CURLcode>(result));
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      meaning += " (" + Peer(invocation, false) + ")";
      break;
    case CURLE_COULDNT_CONNECT:
      meaning += " (" + Peer(invocation, true) + ")";
      break;
    case CURLE_READ_ERROR:
      if (!invocation.Get("file").empty()) {
        meaning += ": " + AttachmentFailure(invocation.Get("file"));
      }
      break;
    case CURLE_RECV_ERROR:
      if (!invocation.Get("proxy").empty() && !kept_in.empty()) {
        meaning += "; the proxy's page is in " + kept_in;
      }
      break;
    default:
      break;
  }
  return meaning;
}

// ---------------------------------------------------------------- progress

// The process's own I/O counters (Linux, /proc/self/io). rchar and wchar
// count the bytes passed through read() and write() on files and terminals;
// libcurl's recv() and send() on its socket are not counted. So a reply is
// followed by what the library writes into its file as it arrives (wchar),
// and an upload by what libcurl reads from the attachment as it sends it
// (rchar). `own` is what this reading itself added to rchar. False where
// there are no such counters.
bool ReadIoCounter(const char* name, unsigned long long& value, unsigned long long& own) {
  const int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char text[1024];
  std::size_t length = 0;
  ssize_t got = 0;
  while (length < sizeof text - 1 &&
         (got = read(fd, text + length, sizeof text - 1 - length)) > 0) {
    length += static_cast<std::size_t>(got);
  }
  close(fd);
  own += length;
  text[length] = '\0';
  const std::string key = std::string("\n") + name + ": ";
  const std::string all = "\n" + std::string(text, length);
  const std::size_t at = all.find(key);
  if (at == std::string::npos) {
    return false;
  }
  value = std::strtoull(all.c_str() + at + key.size(), nullptr, 10);
  return true;
}

std::string Amount(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

// A progress line on standard error while a call runs, from a thread that
// wakes every 250 ms; the first line comes after a second.
class Progress {
 public:
  // `counter` is the I/O counter that follows the transfer's main direction.
  Progress(bool wanted, const char* counter, const char* verb) : counter_(counter), verb_(verb) {
    if (wanted && ReadIoCounter(counter_, start_count_, own_)) {
      thread_ = std::thread([this] { Run(); });
    }
  }
  ~Progress() {
    if (!thread_.joinable()) {
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (shown_) {
      Show();
      std::fputc('\n', stderr);
    }
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      wake_.wait_for(lock, std::chrono::milliseconds(250));
      if (!stop_ && Clock::now() - start_ >= std::chrono::seconds(1)) {
        Show();
        shown_ = true;
      }
    }
  }

  void Show() {
    unsigned long long count = start_count_;
    const unsigned long long own_before = own_;
    ReadIoCounter(counter_, count, own_);
    // Not counted: what this line's own reads and writes added.
    const unsigned long long own = std::strcmp(counter_, "rchar") == 0 ? own_before : printed_;
    const double bytes =
        count > start_count_ + own ? static_cast<double>(count - start_count_ - own) : 0;
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const int length = std::fprintf(stderr, "\rzeltourl: %s %s, %s/s   ", Amount(bytes).c_str(),
                                    verb_, Amount(seconds > 0 ? bytes / seconds : 0).c_str());
    std::fflush(stderr);
    printed_ += length > 0 ? static_cast<unsigned long long>(length) : 0;
  }

  using Clock = std::chrono::steady_clock;
  const char* counter_;
  const char* verb_;
  unsigned long long start_count_ = 0;
  unsigned long long own_ = 0;      // bytes read from the counters since the start
  unsigned long long printed_ = 0;  // bytes of progress lines written
  const Clock::time_point start_ = Clock::now();
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool shown_ = false;
  std::thread thread_;
};

bool ProgressWanted(const Invocation& invocation) {
  return !invocation.Flag("silent") && isatty(STDERR_FILENO) == 1;
}

// ---------------------------------------------------------------- calls

int32_t CallDownload(const Invocation& v, const std::string& out) {
  const Progress progress(ProgressWanted(v), "wchar", "received");
  return QelUrlDownloadKT(v.Get("proxy").c_str(), v.port, v.Get("proxy-user").c_str(),
                          v.Get("proxy-password").c_str(), v.Get("url").c_str(),
                          v.Get("data").c_str(), out.c_str());
}

// Runs an operation that stores its reply in a file; `--out -` gives it a
// temporary file that is copied to standard output.
int StoreReply(const Invocation& invocation, const char* counter, const char* verb,
               int32_t (*call)(const Invocation&, const std::string&)) {
  const std::string& out = invocation.Get("out");
  FreshFolder temporary;
  std::string file = out;
  if (out == "-") {
    if (!temporary.Create(TempRoot())) {
      std::fprintf(stderr, "zeltourl: cannot create a temporary folder in %s: %s\n",
                   TempRoot().c_str(), Reason(errno).c_str());
      return 1;
    }
    file = temporary.File("reply");
  }
  int32_t result = 0;
  {
    const Progress progress(ProgressWanted(invocation), counter, verb);
    result = call(invocation, file);
  }
  if (out == "-" && IsRegularFile(file)) {
    if (!CopyInto(file, 0, stdout) || std::fflush(stdout) != 0) {
      std::fprintf(stderr, "zeltourl: cannot write to standard output: %s\n",
                   Reason(errno).c_str());
      return kNotReplaced;
    }
  }
  if (result == 0) {
    return 0;
  }
  const std::string shown = out == "-" ? "standard output" : out;
  if (result != ZELTOURL_FILE_ERROR) {
    off_t size = 0;
    const bool kept = IsRegularFile(file, &size) && size > 0;
    return Failed(invocation, result, Meaning(invocation, result, kept ? shown : ""));
  }
  const std::string& attachment = invocation.Get("file");
  struct stat a {
  }, b{};
  if (!attachment.empty() && stat(attachment.c_str(), &a) == 0 && stat(file.c_str(), &b) == 0 &&
      a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    return Failed(invocation, result, "the attachment " + attachment + " is the output file");
  }
  return Failed(invocation, result, CreateFailure(shown, file));
}

int32_t PostData(const Invocation& v, const std::string& out) {
  return QelUrlPostData(v.Get("proxy").c_str(), v.port, v.Get("proxy-user").c_str(),
                        v.Get("proxy-password").c_str(), v.Get("url").c_str(),
                        v.Get("data").c_str(), out.c_str());
}

int32_t PostDataAndFile(const Invocation& v, const std::string& out) {
  // The library splits the parameter string in place: hand it a copy.
  std::string parameters = v.Get("data");
  return QelUrlPostDataAndFile(v.Get("proxy").c_str(), v.port, v.Get("proxy-user").c_str(),
                               v.Get("proxy-password").c_str(), v.Get("url").c_str(),
                               parameters.data(), v.Get("field").c_str(), v.Get("file").c_str(),
                               out.c_str());
}

int32_t SendMsgAndFile(const Invocation& v, const std::string& out) {
  return QelUrlSendMsgAndFile(
      v.Get("proxy").c_str(), v.port, v.Get("proxy-user").c_str(), v.Get("proxy-password").c_str(),
      v.Get("url").c_str(), v.Get("dest").c_str(), v.Get("mitt").c_str(), v.Get("prot").c_str(),
      v.Get("dataelez").c_str(), v.Get("tipoelez").c_str(), v.Get("tipomess").c_str(),
      v.Get("key").c_str(), v.Get("file").c_str(), out.c_str());
}

// What a download left in its output file: the path of the file it saved
// (`saved`), or the captured reply (`head` holds its beginning).
struct Fetched {
  std::string saved;
  std::string head;
  bool arrived = false;  // the output file holds a capture, however short
};

Fetched Examine(const std::string& out) {
  Fetched fetched;
  off_t size = 0;
  if (!IsRegularFile(out, &size) || size == 0) {
    return fetched;
  }
  fetched.head = ReadHead(out);
  // A path is the file's whole text, in the folder of the output file; a
  // capture starts with a status line.
  const std::string folder = FolderOf(out);
  const std::string& text = fetched.head;
  if (static_cast<off_t>(text.size()) == size && text.rfind("HTTP/", 0) != 0 &&
      text.compare(0, folder.size(), folder) == 0 && text.size() > folder.size() &&
      text.find('/', folder.size()) == std::string::npos && IsRegularFile(text)) {
    fetched.saved = text;
    fetched.head.clear();
  } else {
    fetched.arrived = true;
  }
  return fetched;
}

// The fresh folder a download runs in: beside --out, so that the saved file
// can be renamed into place, or a temporary one for --out -. 0, or the exit
// status of the failure, already reported.
int CreateFreshFolder(const Invocation& invocation, const std::string& out, FreshFolder& fresh) {
  const bool to_stdout = out == "-";
  if (!to_stdout && NameOf(out).empty()) {
    return Failed(invocation, ZELTOURL_FILE_ERROR, CreateFailure(out, out));
  }
  if (!fresh.Create(to_stdout ? TempRoot() : FolderOf(out))) {
    return Failed(invocation, ZELTOURL_FILE_ERROR,
                  "cannot create the output file " + out + ": " + Reason(errno));
  }
  return 0;
}

// `zeltourl post --fail`: the status of a post is not part of its result, so
// the same request goes out as the download operation, which captures the
// headers, into a folder of its own; the body of a 200 becomes the output
// file, and any other status leaves that untouched.
int PostFailing(const Invocation& invocation) {
  const std::string& out = invocation.Get("out");
  const bool to_stdout = out == "-";
  FreshFolder fresh;
  if (const int refused = CreateFreshFolder(invocation, out, fresh)) {
    return refused;
  }
  const std::string capture = fresh.File("reply");
  int32_t result = CallDownload(invocation, capture);
  const Fetched fetched = Examine(capture);
  const ReplyHead head = ParseHead(fetched.head, Tunnels(invocation));
  // A 200 without a name to save it under is still a post's success.
  if (result == ZELTOURL_FILE_ERROR && fetched.arrived) {
    result = 0;
  }
  const bool ok = !fetched.saved.empty() || (head.complete && head.status == 200);
  if (ok) {
    const std::string& from = fetched.saved.empty() ? capture : fetched.saved;
    const long offset = fetched.saved.empty() ? head.body : 0;
    const bool placed = to_stdout ? CopyInto(from, offset, stdout) && std::fflush(stdout) == 0
                                  : PlaceAt(from, offset, out);
    if (!placed) {
      std::fprintf(stderr, "zeltourl: cannot write the reply to %s: %s\n",
                   to_stdout ? "standard output" : out.c_str(), Reason(errno).c_str());
      return kNotReplaced;
    }
  }
  if (result == ZELTOURL_FILE_ERROR) {
    return Failed(invocation, result, CreateFailure(out, capture));
  }
  if (result != 0) {
    return Failed(invocation, result, Meaning(invocation, result, ""));
  }
  if (!ok) {
    std::fprintf(stderr, "zeltourl: %s answered %d %s\n",
                 head.status == 407 ? "the proxy" : "server", head.status, head.reason.c_str());
    return kNotOk;
  }
  return 0;
}

int RunPost(const Invocation& invocation) {
  if (invocation.Flag("fail")) {
    return PostFailing(invocation);
  }
  return StoreReply(invocation, "wchar", "received", PostData);
}

int RunUpload(const Invocation& invocation) {
  return StoreReply(invocation, "rchar", "sent", PostDataAndFile);
}

int RunSend(const Invocation& invocation) {
  return StoreReply(invocation, "rchar", "sent", SendMsgAndFile);
}

// Reports a download that saved no file; `kept_in` is where the capture is
// ("" when it is not kept).
int DownloadNotSaved(const Invocation& invocation, int32_t result, const Fetched& fetched,
                     const std::string& capture, const std::string& kept_in) {
  const std::string where = kept_in.empty() ? "" : "; the reply is kept in " + kept_in;
  if (result == ZELTOURL_FILE_ERROR) {
    if (!fetched.arrived) {
      return Failed(invocation, result, CreateFailure(invocation.Get("out"), capture));
    }
    const std::string name = NamedInCapture(fetched.head);
    return Failed(invocation, result,
                  name.empty() ? "the reply named no file to save" + where
                               : "cannot save the file the server named, " + name + where);
  }
  if (result != 0) {
    return Failed(invocation, result,
                  Meaning(invocation, result, fetched.arrived ? kept_in : std::string()));
  }
  const ReplyHead head = ParseHead(fetched.head, Tunnels(invocation));
  const std::string status = head.status == 0 ? std::string("with no readable status line")
                                              : std::to_string(head.status) + " " + head.reason;
  if (head.status == 407) {
    std::fprintf(stderr, "zeltourl: the proxy answered %s%s\n", status.c_str(),
                 kept_in.empty() ? "" : ("; its page is kept in " + kept_in).c_str());
  } else {
    std::fprintf(stderr, "zeltourl: server answered %s%s\n", status.c_str(), where.c_str());
  }
  return kNotOk;
}

// The file is saved under its final name: print its absolute path and make
// it the output file's text.
int DownloadSaved(const Invocation& invocation, int32_t result, const std::string& final_path) {
  const std::string absolute = Absolute(final_path);
  const std::string& out = invocation.Get("out");
  if (!WriteWhole(out, absolute)) {
    std::fprintf(stderr, "zeltourl: saved %s, but cannot write its path to %s: %s\n",
                 absolute.c_str(), out.c_str(), Reason(errno).c_str());
    return kNotReplaced;
  }
  if (result != 0) {
    return Failed(invocation, result, Meaning(invocation, result, ""));
  }
  std::printf("%s\n", absolute.c_str());
  return 0;
}

// --overwrite: the library's own behaviour, straight into the output file.
int DownloadInPlace(const Invocation& invocation) {
  const std::string& out = invocation.Get("out");
  const int32_t result = CallDownload(invocation, out);
  const Fetched fetched = Examine(out);
  if (!fetched.saved.empty()) {
    return DownloadSaved(invocation, result, fetched.saved);
  }
  return DownloadNotSaved(invocation, result, fetched, out, fetched.arrived ? Absolute(out) : "");
}

// The default: the download runs in a fresh folder beside the output file,
// and the saved file is moved to its final name only where nothing is there.
int RunDownload(const Invocation& invocation) {
  const std::string& out = invocation.Get("out");
  const bool to_stdout = out == "-";
  if (invocation.Flag("overwrite") && !to_stdout) {
    return DownloadInPlace(invocation);
  }
  FreshFolder fresh;
  if (const int refused = CreateFreshFolder(invocation, out, fresh)) {
    return refused;
  }
  const std::string capture = fresh.File(to_stdout ? "reply" : NameOf(out));
  const int32_t result = CallDownload(invocation, capture);
  const Fetched fetched = Examine(capture);

  if (to_stdout) {
    if (!fetched.saved.empty() && (!CopyInto(fetched.saved, 0, stdout) || std::fflush(stdout))) {
      std::fprintf(stderr, "zeltourl: cannot write to standard output: %s\n",
                   Reason(errno).c_str());
      return kNotReplaced;
    }
    if (!fetched.saved.empty()) {
      return result == 0 ? 0 : Failed(invocation, result, Meaning(invocation, result, ""));
    }
    return DownloadNotSaved(invocation, result, fetched, capture, "");
  }

  if (!fetched.saved.empty()) {
    const std::string final_path = FolderOf(out) + NameOf(fetched.saved);
    if (!MoveNoReplace(fetched.saved, final_path)) {
      const int error = errno;
      if (error == EEXIST) {
        std::fprintf(stderr,
                     "zeltourl: not replacing %s, which exists already (the server named it; "
                     "--overwrite replaces it)\n",
                     Absolute(final_path).c_str());
      } else {
        std::fprintf(stderr, "zeltourl: cannot move the downloaded file to %s: %s\n",
                     Absolute(final_path).c_str(), Reason(error).c_str());
      }
      return kNotReplaced;
    }
    return DownloadSaved(invocation, result, final_path);
  }
  if (fetched.arrived && !PlaceAt(capture, 0, out)) {
    std::fprintf(stderr, "zeltourl: cannot keep the reply in %s: %s\n", out.c_str(),
                 Reason(errno).c_str());
    return kNotReplaced;
  }
  return DownloadNotSaved(invocation, result, fetched, capture,
                          fetched.arrived ? Absolute(out) : "");
}

// ---------------------------------------------------------------- the command line

const std::vector<Command> kCommands = {
    {"post",
     "post a URL-encoded string and store the reply body in a file",
     {{"url", "URL", "target URL", true},
      {"data", "PARAMS", "request body, already URL-encoded (name=value&...)", false},
      {"out", "FILE", "file that receives the reply body; - writes it to standard output", true},
      {"fail", nullptr,
       "exit 22 when the server answers another status than 200, and then leave --out "
       "untouched",
       false}},
     RunPost},
    {"upload",
     "upload a file with the text fields of a parameter string (multipart)",
     {{"url", "URL", "target URL", true},
      {"data", "PARAMS", "text fields as name=value pairs joined by &, taken literally", false},
      {"field", "NAME", "name of the part that carries the file", true},
      {"file", "PATH", "file to upload", true},
      {"out", "FILE", "file that receives the reply, LF stored as CR LF; - for standard output",
       true}},
     RunUpload},
    {"send",
     "send the seven-field message with an attached file (multipart)",
     {{"url", "URL", "target URL", true},
      {"dest", "TEXT", "recipient (field \"dest\")", false},
      {"mitt", "TEXT", "sender (field \"mitt\")", false},
      {"prot", "TEXT", "protocol number (field \"prot\")", false},
      {"dataelez", "TEXT", "election date (field \"dataelez\")", false},
      {"tipoelez", "TEXT", "election type (field \"tipoelez\")", false},
      {"tipomess", "TEXT", "message type (field \"tipomess\")", false},
      {"key", "TEXT", "key (field \"key\")", false},
      {"file", "PATH", "file to attach (part \"upload\")", true},
      {"out", "FILE", "file that receives the reply, LF stored as CR LF; - for standard output",
       true}},
     RunSend},
    {"download",
     "download the file the server names into the folder of --out, and print its path",
     {{"url", "URL", "target URL", true},
      {"data", "PARAMS", "request body, already URL-encoded (name=value&...)", false},
      {"out", "FILE",
       "output file: afterwards the absolute path of the downloaded file, or the whole reply "
       "when the server answered another status than 200; - writes the file to standard output",
       true},
      {"overwrite", nullptr,
       "replace an existing file of the name the server gives (default: refuse, exit 23)", false}},
     RunDownload},
};

void PrintOptions(std::FILE* to, const std::vector<OptionSpec>& options) {
  for (const OptionSpec& option : options) {
    std::string left = std::string("--") + option.name;
    if (option.value_name != nullptr) {
      left += std::string(" ") + option.value_name;
    }
    std::fprintf(to, "  %-28s %s%s\n", left.c_str(), option.help,
                 option.required ? " (required)" : "");
  }
}

void PrintExitStatus(std::FILE* to) {
  std::fprintf(
      to,
      "\nexit status:\n"
      "  0   the operation returned 0 (download, post --fail: and the server answered 200)\n"
      "  1   the library's -1: a local file could not be created or saved (the message says\n"
      "      which, and why)\n"
      "  2   a usage error (and libcurl's 2, no transfer handle)\n"
      "  22  download, post --fail: the server answered another status than 200\n"
      "  23  download: a file of the name the server gives exists already (see --overwrite),\n"
      "      or a file could not be put in place; also a failed write to standard output\n"
      "  N   any other failure: libcurl's result code N, as curl exits (7: could not\n"
      "      connect, 26: the attachment could not be read, 56: failure receiving, ...)\n");
}

void PrintUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: zeltourl COMMAND [OPTIONS]\n"
               "       zeltourl COMMAND --help\n"
               "       zeltourl --version | -V\n\n"
               "Options take their value as --name VALUE or --name=VALUE.\n\n"
               "commands:\n");
  for (const Command& command : kCommands) {
    std::fprintf(to, "  %-8s %s\n", command.name, command.summary);
  }
  PrintExitStatus(to);
}

void PrintCommandHelp(std::FILE* to, const Command& command) {
  std::fprintf(to, "usage: zeltourl %s [OPTIONS]\n\n%s\n\noptions:\n", command.name,
               command.summary);
  PrintOptions(to, command.options);
  PrintOptions(to, kCommonOptions);
  PrintOptions(to, kProxyOptions);
  PrintExitStatus(to);
}

void PrintVersion() {
  // The library this process loaded, found from one of its operations.
  std::string library = "(not found)";
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&QelUrlDownloadKT), &info) != 0 && info.dli_fname != nullptr) {
    char* real = realpath(info.dli_fname, nullptr);
    library = real != nullptr ? real : info.dli_fname;
    std::free(real);
  }
  std::printf("zeltourl %s\nlibrary: %s\nlibcurl: %s\n", ZELTOURL_VERSION, library.c_str(),
              curl_version());
}

const OptionSpec* FindOption(const Command& command, const std::string& name) {
  for (const auto* list : {&command.options, &kCommonOptions, &kProxyOptions}) {
    for (const OptionSpec& option : *list) {
      if (name == option.name) {
        return &option;
      }
    }
  }
  return nullptr;
}

bool ParsePort(const std::string& text, int32_t& port) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > 65535) {
    return false;
  }
  port = static_cast<int32_t>(value);
  return true;
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "zeltourl: %s\nTry 'zeltourl --help'.\n", message.c_str());
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return kUsageError;
  }
  const std::string first = argv[1];
  if (first == "--help" || first == "-h") {
    PrintUsage(stdout);
    return 0;
  }
  if (first == "--version" || first == "-V") {
    PrintVersion();
    return 0;
  }
  const Command* command = nullptr;
  for (const Command& candidate : kCommands) {
    if (first == candidate.name) {
      command = &candidate;
    }
  }
  if (command == nullptr) {
    return Usage("unknown command: " + first);
  }

  Invocation invocation;
  invocation.command = command;
  if (const char* password = std::getenv("ZELTOURL_PROXY_PASSWORD")) {
    invocation.values["proxy-password"] = password;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintCommandHelp(stdout, *command);
      return 0;
    }
    // --name=VALUE or --name VALUE. Only the name is ever repeated in a
    // message: the value may be a password.
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const OptionSpec* option =
        name.rfind("--", 0) == 0 ? FindOption(*command, name.substr(2)) : nullptr;
    if (option == nullptr) {
      return Usage("unknown option: " + name);
    }
    if (option->value_name == nullptr) {
      if (equals != std::string::npos) {
        return Usage("option " + name + " takes no value");
      }
      invocation.flags.insert(option->name);
      continue;
    }
    if (equals != std::string::npos) {
      invocation.values[option->name] = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      invocation.values[option->name] = argv[++i];
    } else {
      return Usage("missing value for " + name);
    }
  }
  for (const OptionSpec& option : command->options) {
    if (option.required && invocation.values.count(option.name) == 0) {
      return Usage(std::string("missing option --") + option.name);
    }
  }
  if (invocation.values.count("proxy-port") != 0 &&
      !ParsePort(invocation.values["proxy-port"], invocation.port)) {
    return Usage("not a port number (0 to 65535): " + invocation.values["proxy-port"]);
  }
  if (invocation.Flag("verbose")) {
    // The library writes its trace to syslog at LOG_DEBUG under the host's
    // identity and never opens it itself: open it here with a copy to
    // standard error.
    openlog(nullptr, LOG_PERROR, LOG_USER);
    setlogmask(LOG_UPTO(LOG_DEBUG));
  }
  // A reader of standard output that goes away is a failed write, reported
  // as such, not a signal that ends the process before its folders are
  // removed.
  std::signal(SIGPIPE, SIG_IGN);
  return command->run(invocation);
}
