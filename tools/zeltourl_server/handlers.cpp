#include "handlers.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connection.h"
#include "descriptor.h"

namespace fs = std::filesystem;

namespace zeltourl_server {

namespace {

constexpr std::size_t kMaxFormBody = std::size_t{64} << 20;
// Bodies that are not multipart are held in memory while they come: all of
// them together at most this much, so that clients at once cannot take the
// server's memory however many connections they hold.
constexpr std::size_t kMaxHeldForms = std::size_t{256} << 20;
std::atomic<std::size_t> held_forms{0};

// A request's share of kMaxHeldForms, given back when its body is done with.
class HeldForm {
 public:
  HeldForm() = default;
  HeldForm(const HeldForm&) = delete;
  HeldForm& operator=(const HeldForm&) = delete;
  ~HeldForm() { held_forms -= taken_; }

  // Whether `size` bytes in all fit in the share, taking more for it.
  bool Take(std::size_t size) {
    if (size <= taken_) return true;
    const std::size_t more = size - taken_;
    std::size_t held = held_forms.load();
    do {
      if (held + more > kMaxHeldForms) return false;
    } while (!held_forms.compare_exchange_weak(held, held + more));
    taken_ = size;
    return true;
  }

 private:
  std::size_t taken_ = 0;
};
// The parts of one multipart request, and its file parts, each of which
// holds a descriptor open until the request ends: beyond them, 413.
constexpr std::size_t kMaxParts = 1000;
constexpr std::size_t kMaxFileParts = 32;
// The bytes of the names of one request's parts, which it keeps until the
// receipt.
constexpr std::size_t kMaxNames = std::size_t{1} << 20;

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

void Refuse(httplib::Response& response, int status, const char* why) {
  response.status = status;
  response.set_content(why, "text/plain");
}

// The answer to a request whose body did not come whole. Where its next
// request would begin is not known, so the connection ends after it.
void NotWhole(httplib::Response& response) {
  Connection* connection = Connection::Current();
  if (connection != nullptr) connection->CloseAfterThisRequest();
  if (connection != nullptr && connection->held_too_much()) {
    Refuse(response, 413,
           "a part's head, or the body before a delimiter, is longer than the server holds; "
           "nothing was kept\n");
  } else if (connection != nullptr && connection->out_of_time()) {
    Refuse(response, 408,
           "the request took longer to come than the server gives it; nothing was kept\n");
  } else if (connection != nullptr && connection->timed_out()) {
    Refuse(response, 408, "the request stalled before its end; nothing was kept\n");
  } else if (connection != nullptr && connection->stopped()) {
    Refuse(response, 503, "the server is stopping; nothing was kept\n");
  } else {
    Refuse(response, 400, "the request is cut short or not a whole multipart body\n");
  }
}

// A part of a multipart request as it streams in.
struct ReceivedPart {
  std::string name;
  std::string filename;
  std::size_t size = 0;
  Sha256 sha;
  Upload upload;
};

// Stores the file parts and answers with a receipt of every part, or, when
// any of it could not be received or stored whole, keeps none of it.
void Receipt(Inbox& inbox, const httplib::ContentReader& reader, httplib::Response& response) {
  std::vector<std::unique_ptr<ReceivedPart>> parts;
  bool store_failed = false;
  bool too_many = false;
  std::size_t file_parts = 0;
  std::size_t names = 0;
  // What the multipart parser holds before it passes bytes on is bounded:
  // a part's head, or a body whose delimiter never comes, is not kept
  // without end.
  Connection* connection = Connection::Current();
  if (connection != nullptr) connection->LimitHeldBody();
  const auto passed_on = [connection] {
    if (connection != nullptr) connection->PassedOn();
  };
  const bool read = reader(
      [&](const httplib::MultipartFormData& header) {
        passed_on();
        if (!header.filename.empty()) ++file_parts;
        names += header.name.size() + header.filename.size();
        too_many = parts.size() >= kMaxParts || file_parts > kMaxFileParts || names > kMaxNames;
        if (too_many) return false;
        auto part = std::make_unique<ReceivedPart>();
        part->name = header.name;
        part->filename = header.filename;
        if (!header.filename.empty()) {
          store_failed = !inbox.Open(header.filename, part->upload);
        }
        parts.push_back(std::move(part));
        return !store_failed;
      },
      [&](const char* data, std::size_t size) {
        passed_on();
        ReceivedPart& part = *parts.back();
        part.size += size;
        part.sha.Update(data, size);
        const int fd = part.upload.file.get();
        store_failed = fd >= 0 && !WriteAll(fd, data, size);
        return !store_failed;
      });
  bool kept = read && !store_failed;
  for (const auto& part : parts) {
    if (kept && !part->filename.empty()) kept = inbox.GiveName(part->filename, part->upload);
  }
  for (const auto& part : parts) {
    kept = part->upload.file.Close() && kept;
  }
  if (!kept) {
    for (const auto& part : parts) inbox.Discard(part->upload);
    if (too_many) {
      // The rest of the body is never read.
      if (connection != nullptr) connection->CloseAfterThisRequest();
      Refuse(response, 413,
             "more parts, or longer names, than the server takes in one request; nothing was "
             "kept\n");
    } else if (read || store_failed) {
      // Where the store failed, the rest of the body is never read.
      if (connection != nullptr && !read) connection->CloseAfterThisRequest();
      Refuse(response, 500, "cannot store the upload\n");
    } else {
      NotWhole(response);
    }
    return;
  }
  std::string receipt;
  for (const auto& part : parts) {
    // Every name is one word of its line, whatever bytes it holds.
    receipt += "part " + Escaped(part->name, true) + " size " + std::to_string(part->size) +
               " sha256 " + part->sha.Hex();
    if (!part->filename.empty()) {
      receipt += " file " + Escaped(part->filename, true) + " stored inbox/" +
                 Escaped(part->upload.stored, true);
    }
    receipt += "\n";
  }
  response.set_content(receipt, "text/plain");
}

// The file of the root that a download names, or why there is none.
int Resolve(const fs::path& root, const std::string& name, fs::path& file) {
  std::error_code error;
  const fs::path base = fs::canonical(root, error);
  // No file name holds a NUL; the system would read the name only up to it.
  if (error || name.empty() || name.find('\0') != std::string::npos) return 404;
  // An absolute name is refused even where it leads inside the root, as
  // documented; a line end could not stand in the naming header line.
  if (name[0] == '/' || name[0] == '\\') return 403;
  if (name.find_first_of("\r\n") != std::string::npos) return 404;
  file = fs::weakly_canonical(base / fs::path(name), error);
  if (error) return 404;
  // Inside the root after every "..", absolute part and symbolic link is
  // resolved; anything else is refused.
  const auto [base_end, file_at] =
      std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  if (base_end != base.end() || file_at == file.end()) return 403;
  return fs::is_regular_file(file, error) ? 200 : 404;
}

void Download(const fs::path& root, const std::string& body, httplib::Response& response) {
  std::string name;
  for (const auto& [field, value] : Fields(body)) {
    if (field == "file") {
      name = value;
      break;
    }
  }
  fs::path file;
  response.status = Resolve(root, name, file);
  if (response.status != 200) {
    response.set_content(response.status == 403 ? "outside the root\n" : "no such file\n",
                         "text/plain");
    return;
  }
  // The file is opened before any header goes out, so that one that cannot
  // be read is refused rather than announced and never sent.
  auto in = std::make_shared<Descriptor>(
      open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat info {};
  if (in->get() < 0 || fstat(in->get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    const bool refused = in->get() < 0 && (errno == EACCES || errno == EPERM);
    response.status = refused ? 403 : 404;
    response.set_content(refused ? "the file cannot be read\n" : "no such file\n", "text/plain");
    return;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  response.set_header("Content-disposition", "filename=" + file.filename().string());
  response.set_content_provider(
      size, "application/octet-stream",
      [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        char block[1 << 16];
        ssize_t got = -1;
        do {
          got = pread(in->get(), block, std::min(length, sizeof block), static_cast<off_t>(offset));
        } while (got < 0 && errno == EINTR);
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

bool HasBody(const httplib::Request& request) {
  const std::string length = request.get_header_value("Content-Length");
  return request.has_header("Transfer-Encoding") ||
         (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) != 0);
}

}  // namespace

std::string Escaped(const std::string& text, bool blank) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '\\' || (blank && c == ' ')) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

void Post(const fs::path& root, Inbox& inbox, const httplib::Request& request,
          httplib::Response& response, const httplib::ContentReader& reader) {
  if (request.is_multipart_form_data()) {
    Receipt(inbox, reader, response);
    return;
  }
  // The length it gives is held at once, so that the body never grows by
  // doubling; a body without one takes its share as it grows.
  const std::string length = request.get_header_value("Content-Length");
  const std::size_t declared =
      std::min<unsigned long long>(std::strtoull(length.c_str(), nullptr, 10), kMaxFormBody);
  HeldForm held;
  bool fits = held.Take(declared);
  std::string body;
  if (fits) body.reserve(declared);
  const bool read = fits && reader([&body, &held, &fits](const char* data, std::size_t size) {
                      if (body.size() + size > kMaxFormBody) {
                        body.append(data, std::min(size, kMaxFormBody + 1 - body.size()));
                        return false;
                      }
                      body.append(data, size);
                      fits = held.Take(body.capacity());
                      return fits;
                    });
  if (!fits) {
    Connection* connection = Connection::Current();
    if (connection != nullptr) connection->CloseAfterThisRequest();
    response.set_header("Retry-After", "1");
    Refuse(response, 503, "the server holds as many bodies in memory as it takes; try again\n");
    return;
  }
  if (!read) {
    if (body.size() <= kMaxFormBody) {
      NotWhole(response);
    } else {
      Refuse(response, 413, "the request is larger than the server reads\n");
    }
    return;
  }
  if (request.path == "/download") {
    Download(root, body, response);
  } else {
    Echo(body, response);
  }
}

httplib::Server::HandlerResponse NotAllowed(const httplib::Request& request,
                                            httplib::Response& response) {
  Connection* connection = Connection::Current();
  // A request refused as its head came has had its answer.
  if (connection != nullptr && connection->refused() != 0) {
    response.status = connection->refused();
    return httplib::Server::HandlerResponse::Handled;
  }
  static const char* const kRefused[] = {"GET", "HEAD", "PUT", "DELETE", "PATCH", "OPTIONS"};
  if (std::find(std::begin(kRefused), std::end(kRefused), request.method) == std::end(kRefused)) {
    return httplib::Server::HandlerResponse::Unhandled;
  }
  response.status = 405;
  response.set_header("Allow", "POST");
  response.set_content("only POST is served here\n", "text/plain");
  // Its body, if it has one, is never read.
  if (connection != nullptr && HasBody(request)) connection->CloseAfterThisRequest();
  return httplib::Server::HandlerResponse::Handled;
}

void CloseWhenInDoubt(const httplib::Request&, httplib::Response& response) {
  Connection* connection = Connection::Current();
  if (connection == nullptr) return;
  // cpp-httplib's own answers to a request it could not read.
  if (response.status == 400 || response.status == 413 || response.status == 414) {
    connection->CloseAfterThisRequest();
  }
  if (!connection->closing()) return;
  response.headers.erase("Keep-Alive");
  if (response.get_header_value("Connection") != "close") {
    response.set_header("Connection", "close");
  }
}

}  // namespace zeltourl_server
