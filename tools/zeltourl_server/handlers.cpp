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
#include <string_view>
#include <utility>
#include <vector>

#include "descriptor.h"
#include "multipart.h"

namespace fs = std::filesystem;

namespace zeltourl_server {

namespace {

constexpr std::size_t kMaxFormBody = std::size_t{64} << 20;
// What a body that is not multipart and has no length to go by first holds.
constexpr std::size_t kFirstHold = std::size_t{64} << 10;

// The parts of one multipart request, and its file parts, each of which
// holds a descriptor open until the request ends: beyond them, 413.
constexpr std::size_t kMaxParts = 1000;
constexpr std::size_t kMaxFileParts = 32;
// The bytes of the names of one request's parts, which it keeps until the
// receipt.
constexpr std::size_t kMaxNames = std::size_t{1} << 20;
// A receipt line's own words and numbers, beside the names it holds.
constexpr std::size_t kReceiptLine = 256;
// What the multipart parser holds before it passes bytes on: a part's head,
// or the body before a delimiter, or after the closing one.
constexpr std::size_t kMaxHeld = std::size_t{1} << 20;

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string UrlDecode(std::string_view text) {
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

// Passes each field of a URL-encoded body, decoded, to `take`, in the order
// they stand, until it returns false. One field at a time is held, so that
// a body of many tiny fields costs no more memory than its own bytes.
template <class Take>
void ForEachField(const std::string& body, Take take) {
  std::size_t start = 0;
  while (start <= body.size()) {
    const std::size_t end = std::min(body.find('&', start), body.size());
    const std::string_view pair(body.data() + start, end - start);
    if (!pair.empty()) {
      const std::size_t equals = pair.find('=');
      if (!take(UrlDecode(pair.substr(0, equals)), equals == std::string_view::npos
                                                       ? std::string()
                                                       : UrlDecode(pair.substr(equals + 1)))) {
        return;
      }
    }
    start = end + 1;
  }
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

void Refuse(Answer& answer, int status, const char* why) { answer.Set(status, why); }

// The answer to a request whose next bytes the memory budget has no room
// for now.
void Busy(Answer& answer) {
  answer.headers.emplace_back("Retry-After", "1");
  Refuse(answer, 503, "the server holds as many bodies in memory as it takes; try again\n");
}

// The answer to a request whose body did not come whole. Where its next
// request would begin is not known, so the connection ends after it.
void NotWhole(const Body& body, bool multipart, Answer& answer) {
  switch (body.end()) {
    case BodyEnd::kOutOfTime:
      Refuse(answer, 408,
             "the request took longer to come than the server gives it; nothing was kept\n");
      break;
    case BodyEnd::kStalled:
      Refuse(answer, 408, "the request stalled before its end; nothing was kept\n");
      break;
    case BodyEnd::kStopped:
      Refuse(answer, 503, "the server is stopping; nothing was kept\n");
      break;
    case BodyEnd::kBadFraming:
      Refuse(answer, 400, body.fault());
      break;
    default:
      Refuse(answer, 400,
             multipart ? "the request is cut short or not a whole multipart body\n"
                       : "the request is cut short; nothing was kept\n");
      break;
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
void Receipt(Inbox& inbox, MemoryBudget& budget, const std::string& boundary, Body& body,
             Answer& answer) {
  std::vector<std::unique_ptr<ReceivedPart>> parts;
  bool store_failed = false;
  bool too_many = false;
  bool over_budget = false;
  std::size_t file_parts = 0;
  std::size_t names = 0;
  // What the parser holds before it passes bytes on is bounded: a part's
  // head, or a body whose delimiter never comes, is not kept without end.
  MultipartParser parser(
      boundary, kMaxHeld,
      [&](std::string&& name, std::string&& filename) {
        if (!filename.empty()) ++file_parts;
        names += name.size() + filename.size();
        too_many = parts.size() >= kMaxParts || file_parts > kMaxFileParts || names > kMaxNames;
        if (too_many) return false;
        auto part = std::make_unique<ReceivedPart>();
        part->name = std::move(name);
        part->filename = std::move(filename);
        if (!part->filename.empty()) store_failed = !inbox.Open(part->filename, part->upload);
        parts.push_back(std::move(part));
        return !store_failed;
      },
      [&](const char* data, std::size_t size) {
        ReceivedPart& part = *parts.back();
        part.size += size;
        part.sha.Update(data, size);
        const int fd = part.upload.file.get();
        store_failed = fd >= 0 && !WriteAll(fd, data, size);
        return !store_failed;
      });
  // The names and what the parser holds are this request's share of the
  // budget, taken before the parser holds more, with room for the receipt
  // already: it names each part, escaped, and each file twice, and is held
  // until it has gone out.
  auto share = std::make_shared<MemoryBudget::Share>(budget);
  const auto receipt_room = [&] { return 8 * names + kReceiptLine * parts.size(); };
  const bool came = body.Read([&](const char* data, std::size_t size) {
    if (!share->Hold(receipt_room() + parser.HoldingAfter(size))) {
      over_budget = true;
      return false;
    }
    const bool fed = parser.Feed(data, size);
    if (!share->Hold(receipt_room() + parser.holding())) {
      over_budget = true;
      return false;
    }
    return fed;
  });
  const bool read = came && parser.Finish();
  bool kept = read && !store_failed;
  for (const auto& part : parts) {
    if (kept && !part->filename.empty()) kept = inbox.GiveName(part->filename, part->upload);
  }
  for (const auto& part : parts) {
    kept = part->upload.file.Close() && kept;
  }
  if (!kept) {
    for (const auto& part : parts) inbox.Discard(part->upload);
    if (over_budget) {
      Busy(answer);
    } else if (too_many) {
      Refuse(answer, 413,
             "more parts, or longer names, than the server takes in one request; nothing was "
             "kept\n");
    } else if (read || store_failed) {
      Refuse(answer, 500, "cannot store the upload\n");
    } else if (parser.fault() == MultipartParser::Fault::kTooLong) {
      Refuse(answer, 413,
             "a part's head, or the body before a delimiter, is longer than the server holds; "
             "nothing was kept\n");
    } else if (parser.fault() == MultipartParser::Fault::kMalformed) {
      Refuse(answer, 400,
             "a part's head is not one the server reads, or a delimiter is followed by neither "
             "a line end nor \"--\"; nothing was kept\n");
    } else if (!came && body.end() != BodyEnd::kRefused) {
      NotWhole(body, true, answer);
    } else {
      Refuse(answer, 400, "the request is cut short or not a whole multipart body\n");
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
  // Within the room held for it: the rest of the share is given back.
  (void)share->Hold(receipt.capacity());
  answer.Set(200, std::move(receipt));
  answer.held = std::move(share);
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

void Download(const fs::path& root, const std::string& body, Answer& answer) {
  std::string name;
  ForEachField(body, [&name](std::string&& field, std::string&& value) {
    if (field != "file") return true;
    name = std::move(value);
    return false;
  });
  fs::path file;
  const int status = Resolve(root, name, file);
  if (status != 200) {
    answer.Set(status, status == 403 ? "outside the root\n" : "no such file\n");
    return;
  }
  // The file is opened before any header goes out, so that one that cannot
  // be read is refused rather than announced and never sent.
  auto in = std::make_shared<Descriptor>(
      open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat info {};
  if (in->get() < 0 || fstat(in->get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    const bool refused = in->get() < 0 && (errno == EACCES || errno == EPERM);
    answer.Set(refused ? 403 : 404, refused ? "the file cannot be read\n" : "no such file\n");
    return;
  }
  answer.status = 200;
  answer.headers.emplace_back("Content-disposition", "filename=" + file.filename().string());
  answer.content_type = "application/octet-stream";
  answer.file = std::move(in);
  answer.file_size = static_cast<std::uint64_t>(info.st_size);
}

// The echo is held in the request's share of the budget, beside its body,
// and is measured before it is made.
void Echo(const std::string& body, MemoryBudget::Share& share, Answer& answer) {
  std::size_t length = 0;
  ForEachField(body, [&length](std::string&& name, std::string&& value) {
    length += name.size() + value.size() + 2;
    return true;
  });
  if (!share.Hold(body.capacity() + length)) {
    Busy(answer);
    return;
  }
  std::string text;
  text.reserve(length);
  ForEachField(body, [&text](std::string&& name, std::string&& value) {
    text.append(name).append("=").append(value).append("\n");
    return true;
  });
  answer.Set(200, std::move(text));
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

bool MemoryBudget::Share::Hold(std::size_t size) {
  if (size <= taken_) {
    budget_.held_ -= taken_ - size;
    taken_ = size;
    return true;
  }
  const std::size_t more = size - taken_;
  std::size_t held = budget_.held_.load();
  do {
    if (more > budget_.limit_ || held > budget_.limit_ - more) return false;
  } while (!budget_.held_.compare_exchange_weak(held, held + more));
  taken_ = size;
  return true;
}

Answer Handle(const fs::path& root, Inbox& inbox, MemoryBudget& budget, const Request& request,
              Body& body) {
  Answer answer;
  if (request.method != "POST") {
    answer.Set(405, "only POST is served here\n");
    answer.headers.emplace_back("Allow", "POST");
    return answer;
  }
  const std::string& type = request.Field("Content-Type");
  if (IsFormData(type)) {
    const std::string boundary = FormBoundary(type);
    if (boundary.empty()) {
      Refuse(answer, 400, "a multipart body needs a boundary\n");
    } else {
      Receipt(inbox, budget, boundary, body, answer);
    }
    return answer;
  }
  // A length over the limit is refused before a byte of the body is read.
  const bool has_length = request.HasField("Content-Length");
  const unsigned long long length =
      std::strtoull(request.Field("Content-Length").c_str(), nullptr, 10);
  if (has_length && length > kMaxFormBody) {
    Refuse(answer, 413, "the request is larger than the server reads\n");
    return answer;
  }
  // The body takes its share of the budget as it is held, never more than
  // its length; its buffer grows by doubling, and while its bytes move to
  // a larger one, both are held.
  const std::size_t most = has_length ? static_cast<std::size_t>(length) : kMaxFormBody;
  auto shared = std::make_shared<MemoryBudget::Share>(budget);
  MemoryBudget::Share& share = *shared;
  std::string content;
  bool fits = true;
  bool too_long = false;
  const bool read = body.Read([&](const char* data, std::size_t size) {
    if (content.size() + size > kMaxFormBody) {
      too_long = true;
      return false;
    }
    if (content.size() + size > content.capacity()) {
      const std::size_t wanted =
          std::min(std::max({content.capacity() * 2, content.size() + size, kFirstHold}),
                   std::max(most, content.size() + size));
      if (!share.Hold(content.capacity() + wanted)) {
        fits = false;
        return false;
      }
      content.reserve(wanted);
      if (!share.Hold(content.capacity())) {
        fits = false;
        return false;
      }
    }
    content.append(data, size);
    return true;
  });
  if (!fits) {
    Busy(answer);
    return answer;
  }
  if (!read) {
    if (too_long) {
      Refuse(answer, 413, "the request is larger than the server reads\n");
    } else {
      NotWhole(body, false, answer);
    }
    return answer;
  }
  if (request.path == "/download") {
    Download(root, content, answer);
  } else {
    Echo(content, share, answer);
  }
  // The answer's text stays in the share until it has gone out, however
  // slowly its client reads; the body's is given back.
  (void)share.Hold(answer.content.capacity());
  answer.held = std::move(shared);
  return answer;
}

}  // namespace zeltourl_server
