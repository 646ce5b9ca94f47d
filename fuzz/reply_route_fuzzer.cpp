// Serves any bytes as the reply to a download, from a server on loopback,
// straight or through a proxy's tunnel, and runs the download's route and
// end state over what libcurl makes of them: header lines, 1xx blocks, the
// proxy's answer to CONNECT, a chunked body and its trailers, lines of any
// length and ending.
//
// The property: the body goes into a file of its own only under a name that
// a naming line of a server's own header block gave, as libcurl itself
// classifies the lines it received (curl_easy_header's origins: a reply's or
// a 1xx block), never one that only a trailer or the proxy's answer to
// CONNECT held. libcurl keeps a line's value cut at its first CR, trimmed
// and with the lines folded into it, so the value the route took is compared
// as libcurl would keep it. Only the blocks of the transfer's last request,
// whose reply is the one saved, name the file, as the first naming line of
// them does in the route.
// Beside it: the download's files stay in their folder, and after a 200
// with the result 0 sFileOut holds the path of the file saved there.
//
// Input: a byte of flags, then what the server writes on each connection
// the transfer makes, the connections' parts apart by a NUL. The lowest bit
// sends the download through the tunnel of a proxy (the same server); each
// connection's part is then two, the proxy's answer to CONNECT and the
// reply. The next bit posts over 1 MiB of parameters, for which libcurl asks
// for 100-continue and, after a 417, sends the request again on the same
// transfer. The server writes a connection's part at once and then reads
// what the client sends until it closes.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "download/end_state.h"
#include "download/reply_route.h"
#include "frame/transfer.h"

namespace {

void Require(bool condition, const char* what, std::string_view detail = {}) {
  if (!condition) {
    std::fprintf(stderr, "reply route fuzzer: %s: [", what);
    if (!detail.empty()) std::fwrite(detail.data(), 1, detail.size(), stderr);
    std::fputs("]\n", stderr);
    abort();
  }
}

std::string Read(const std::string& path) {
  std::string bytes;
  if (std::FILE* in = std::fopen(path.c_str(), "rb")) {
    char block[65536];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, in)) > 0) bytes.append(block, got);
    std::fclose(in);
  }
  return bytes;
}

std::vector<std::string> List(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  Require(dir != nullptr, "the folder can be listed", folder);
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

const std::string& Base() {
  static const std::string base = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zeltourl-fuzz-XXXXXX";
    Require(mkdtemp(pattern.data()) != nullptr, "a scratch folder");
    return pattern;
  }();
  return base;
}

// The listening socket on 127.0.0.1, port chosen by the system.
struct Listener {
  int fd = -1;
  int port = 0;
};

const Listener& TheListener() {
  static const Listener listener = [] {
    Listener made;
    made.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    Require(made.fd >= 0 &&
                bind(made.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                listen(made.fd, 8) == 0 &&
                getsockname(made.fd, reinterpret_cast<sockaddr*>(&address), &size) == 0,
            "a listening socket on loopback");
    made.port = ntohs(address.sin_port);
    return made;
  }();
  return listener;
}

// Writes the bytes on a connection, then reads until the client closes it;
// each wait is bounded.
void Answer(int connection, const std::string& bytes) {
  timeval limit{10, 0};
  setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t put = send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (put <= 0) break;
    sent += static_cast<std::size_t>(put);
  }
  shutdown(connection, SHUT_WR);
  char sink[65536];
  while (recv(connection, sink, sizeof sink, 0) > 0) {
  }
  close(connection);
}

// Serves the connections of one transfer, each in a thread of its own: the
// first gets parts[0], the next parts[1], any more nothing. Returns once
// stop (an eventfd) is written and every connection is closed; at most 8
// connections, and no wait without a bound.
void Serve(int listener, const std::vector<std::string>& parts, int stop) {
  std::vector<std::thread> answers;
  for (std::size_t next = 0; next < 8; ++next) {
    pollfd wait[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
    if (poll(wait, 2, 30000) <= 0 || (wait[1].revents & POLLIN) != 0) break;
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) break;
    answers.emplace_back(Answer, connection, next < parts.size() ? parts[next] : std::string());
  }
  for (std::thread& answer : answers) answer.join();
}

bool StartsWith(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

// The values of the naming headers libcurl holds from blocks of the given
// origins, in the transfer's last request.
std::vector<std::string> HeldNamings(CURL* handle, unsigned int origins) {
  std::vector<std::string> values;
  curl_header* header = nullptr;
  while ((header = curl_easy_nextheader(handle, origins, -1, header)) != nullptr) {
    if (strcasecmp(header->name, "Content-disposition") == 0) values.emplace_back(header->value);
  }
  return values;
}

// Whether libcurl's kept value is that of the naming line whose value the
// route took: the same, less what libcurl leaves out (from the line's first
// CR on, and the white space at its end), or that followed by the lines
// libcurl folded into it.
bool Gave(const std::string& value, std::string_view naming) {
  std::string kept = "filename=" + std::string(naming.substr(0, naming.find('\r')));
  while (!kept.empty() && std::strchr(" \t\f\v", kept.back()) != nullptr) kept.pop_back();
  return StartsWith(value, kept) &&
         (value.size() == kept.size() || value[kept.size()] == ' ' || value[kept.size()] == '\t');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool tunnel = (data[0] & 1) != 0;
  const bool large = (data[0] & 2) != 0;
  // What each connection gets: the parts between NULs, two to a connection
  // through the tunnel (the answer to CONNECT, then the reply).
  std::vector<std::string> pieces;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (std::size_t end = 0; end != std::string_view::npos;) {
    end = rest.find('\0');
    pieces.emplace_back(rest.substr(0, end));
    if (end != std::string_view::npos) rest.remove_prefix(end + 1);
  }
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < pieces.size(); i += tunnel ? 2 : 1) {
    parts.push_back(pieces[i] + (tunnel && i + 1 < pieces.size() ? pieces[i + 1] : ""));
  }

  const Listener& listener = TheListener();
  const std::string folder = Base() + "/case";
  Require(mkdir(folder.c_str(), 0755) == 0, "a fresh folder", folder);
  const std::string WorkingDir = folder + "/";
  const std::string out = WorkingDir + "out.txt";
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port) + "/download";
  const std::string proxy = tunnel ? "127.0.0.1" : "";

  const int stop = eventfd(0, EFD_CLOEXEC);
  Require(stop >= 0, "an eventfd");
  std::thread server(Serve, listener.fd, std::cref(parts), stop);
  zeltourl::TransferResult result = 0;
  long status = 0;
  {
    zeltourl::Transfer transfer(curl_easy_init());
    Require(static_cast<bool>(transfer), "a handle");
    transfer.SetTarget(url.c_str());
    static const std::string kLargeParameters = "file=" + std::string(std::size_t{1} << 20, 'x');
    transfer.SetBody(large ? kLargeParameters.c_str() : "file=x");
    Require(transfer.CreateResponse(out.c_str(), zeltourl::platform::StreamMode::kBinary),
            "sFileOut opens");
    transfer.ApplyProxy({proxy.c_str(), tunnel ? listener.port : 0, "", ""});
    // The download tunnels only to an HTTPS server; the fuzzer has the
    // tunnel carry plain HTTP, so that the same server answers both.
    transfer.Set(CURLOPT_HTTPPROXYTUNNEL, tunnel ? 1L : 0L);
    transfer.Set(CURLOPT_TIMEOUT_MS, 20000L);
    zeltourl::ReplyRoute reply(out.c_str(), WorkingDir, transfer);
    result = reply.WithOutOfMemoryTold(transfer.Perform());

    status = reply.status();
    result = transfer.CloseResponse(reply.CloseBody(result));
    if (reply.body_apart()) {
      // Its file, made once the first body byte came or, for an empty body,
      // once the transfer ended, is named after the naming line the route took.
      bool given = false;
      for (const std::string& value : HeldNamings(transfer.handle(), CURLH_HEADER | CURLH_1XX)) {
        given = given || Gave(value, reply.naming());
      }
      Require(given, "the body's file is named by no naming line of a server's block",
              reply.naming());
    }
    result = zeltourl::SettleDownload(reply, result, status);
  }
  const std::uint64_t one = 1;
  Require(write(stop, &one, sizeof one) == sizeof one, "the server is told to stop");
  server.join();
  close(stop);

  const std::vector<std::string> names = List(folder);
  Require(List(Base()) == std::vector<std::string>{"case"}, "nothing outside the folder");
  Require(names.size() <= 2, "at most sFileOut and the saved file");
  if (status == 200 && result == 0) {
    const std::string path = Read(out);
    Require(StartsWith(path, WorkingDir) && path.find('/', WorkingDir.size()) == std::string::npos,
            "sFileOut holds the path of a file in its folder", path);
    struct stat info {};
    Require(lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode), "the saved file exists",
            path);
  }
  for (const std::string& name : names) unlink((WorkingDir + name).c_str());
  Require(rmdir(folder.c_str()) == 0, "the folder empties", folder);
  return 0;
}
