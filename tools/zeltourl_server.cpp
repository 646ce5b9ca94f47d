// zeltourl-server: a reference counterpart for the four operations, for
// trying the library without the real server. It serves one folder:
//   POST /download  file=NAME       200 with the naming header and the bytes
//                                   of NAME under the root, 404, or 403 for
//                                   a name that reaches outside the root
//   POST (multipart, any path)      stores the files under ROOT/inbox and
//                                   answers with a receipt of every part
//   POST (anything else)            answers with the fields, name=value a line
#include <httplib.h>
#include <openssl/evp.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFormBody = std::size_t{64} << 20;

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
  void Update(const char* data, std::size_t size) {
    EVP_DigestUpdate(context_.get(), data, size);
  }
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

// A part of a multipart request as it streams in.
struct ReceivedPart {
  std::string name;
  std::string filename;
  std::size_t size = 0;
  Sha256 sha;
  std::string stored;  // path under the root, for file parts
  std::ofstream file;
};

// A stored upload keeps the base name it came with, after a number that
// keeps it from replacing an earlier one.
std::string StoredName(const std::string& filename) {
  static std::atomic<unsigned> counter{0};
  std::string base = fs::path(filename).filename().string();
  const std::size_t slash = base.find_last_of("\\/");
  if (slash != std::string::npos) base = base.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") base = "upload";
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%06u-", ++counter);
  return prefix + base;
}

void Receipt(const Options& options, const httplib::ContentReader& reader,
             httplib::Response& response) {
  const fs::path inbox = options.root / "inbox";
  std::error_code ignored;
  fs::create_directories(inbox, ignored);
  std::vector<std::unique_ptr<ReceivedPart>> parts;
  bool failed = false;
  reader(
      [&](const httplib::MultipartFormData& header) {
        auto part = std::make_unique<ReceivedPart>();
        part->name = header.name;
        part->filename = header.filename;
        if (!header.filename.empty()) {
          part->stored = "inbox/" + StoredName(header.filename);
          part->file.open(options.root / part->stored, std::ios::binary | std::ios::trunc);
          failed = failed || !part->file;
        }
        parts.push_back(std::move(part));
        return !failed;
      },
      [&](const char* data, std::size_t size) {
        ReceivedPart& part = *parts.back();
        part.size += size;
        part.sha.Update(data, size);
        if (part.file.is_open()) {
          part.file.write(data, static_cast<std::streamsize>(size));
          failed = failed || !part.file;
        }
        return !failed;
      });
  std::string receipt;
  for (const auto& part : parts) {
    part->file.close();
    receipt += "part " + part->name + " size " + std::to_string(part->size) + " sha256 " +
               part->sha.Hex();
    if (!part->filename.empty()) {
      receipt += " file " + part->filename + " stored " + part->stored;
    }
    receipt += "\n";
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
  const auto [base_end, file_at] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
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

int Usage(std::FILE* to, int status) {
  std::fprintf(to,
               "usage: zeltourl-server [--host HOST] [--port N] [--root DIR]\n\n"
               "A reference server for the ZELTOurl operations.\n\n"
               "  --host HOST   address to listen on (default 127.0.0.1)\n"
               "  --port N      port to listen on, 0 for one of the system's choice "
               "(default 8080)\n"
               "  --root DIR    folder served for downloads; uploads go to DIR/inbox "
               "(default .)\n\n"
               "  POST /download with file=NAME   the file NAME of the root, named by\n"
               "                                  \"Content-disposition: filename=\"\n"
               "  POST multipart/form-data        a receipt: every part, its size and SHA-256\n"
               "  POST anything else              the fields received, name=value a line\n");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Usage(stdout, 0);
    if (i + 1 >= argc) return Usage(stderr, 2);
    const std::string value = argv[++i];
    if (arg == "--host") {
      options.host = value;
    } else if (arg == "--port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return Usage(stderr, 2);
      options.port = static_cast<int>(port);
    } else if (arg == "--root") {
      options.root = value;
    } else {
      return Usage(stderr, 2);
    }
  }
  if (!fs::is_directory(options.root)) {
    std::fprintf(stderr, "zeltourl-server: not a folder: %s\n", options.root.c_str());
    return 1;
  }

  // SIGINT and SIGTERM stop the server from a thread of their own.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  httplib::Server server;
  server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
    const std::string length = request.get_header_value("Content-Length");
    std::fprintf(stderr, "%s %s %s %d %s\n", request.remote_addr.c_str(),
                 request.method.c_str(), request.path.c_str(), response.status,
                 length.empty() ? "-" : length.c_str());
  });
  server.Post(R"(/.*)", [&options](const httplib::Request& request, httplib::Response& response,
                                   const httplib::ContentReader& reader) {
    if (request.is_multipart_form_data()) {
      Receipt(options, reader, response);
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

  const int port = options.port == 0 ? server.bind_to_any_port(options.host)
                                     : (server.bind_to_port(options.host, options.port)
                                            ? options.port
                                            : -1);
  if (port < 0) {
    std::fprintf(stderr, "zeltourl-server: cannot listen on %s:%d\n", options.host.c_str(),
                 options.port);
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
