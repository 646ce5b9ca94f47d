#include "download/unpack.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "frame/platform.h"
#include "frame/trace.h"

namespace zeltourl {
namespace {

struct StreamDeleter {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using StreamOwner = std::unique_ptr<std::FILE, StreamDeleter>;

constexpr std::size_t kHeaderNameLength = sizeof("Content-disposition") - 1;

// Header names are case-insensitive, and proxies and HTTP/2 rewrite their
// case; the parameter part stays exact.
bool BeginsWithPrefix(std::string_view line) {
  if (line.size() < kNamingPrefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < kHeaderNameLength; ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) !=
        std::tolower(static_cast<unsigned char>(kNamingPrefix[i]))) {
      return false;
    }
  }
  return line.substr(kHeaderNameLength, kNamingPrefix.size() - kHeaderNameLength) ==
         kNamingPrefix.substr(kHeaderNameLength);
}

// Writes a new file beside final_path with fill(stream) and renames it over
// final_path once it is complete and closed; on any failure the new file is
// removed and final_path is left as it was.
template <class Fill>
bool WriteBeside(const std::string& folder, const std::string& final_path, Fill fill) {
  std::string temp_path;
  StreamOwner stream(platform::CreateBeside(folder, temp_path));
  if (!stream) {
    return false;
  }
  // Removed on every way out but the rename, a thrown one included.
  struct Remover {
    const std::string& path;
    bool moved = false;
    ~Remover() {
      if (!moved) {
        std::remove(path.c_str());
      }
    }
  } remover{temp_path};
  bool ok = fill(stream.get());
  ok = std::fclose(stream.release()) == 0 && ok;
  remover.moved = ok && platform::MoveIntoPlace(temp_path, final_path);
  return remover.moved;
}

}  // namespace

NamingSearch FindNamingLine(std::FILE* capture, std::string& value) {
  std::vector<char> block(std::size_t{1} << 16);
  std::string line;       // the current line, while it may still be the one
  bool skipping = false;  // the current line can no longer match
  while (true) {
    const std::size_t got = std::fread(block.data(), 1, block.size(), capture);
    if (got == 0) {
      break;
    }
    const char* at = block.data();
    const char* const end = at + got;
    while (at < end) {
      const char* lf =
          static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
      const char* const stop = lf != nullptr ? lf : end;
      if (!skipping) {
        const bool decided = line.size() >= kNamingPrefix.size();
        line.append(at, stop);
        if (!decided && line.size() >= kNamingPrefix.size() && !BeginsWithPrefix(line)) {
          skipping = true;
          line.clear();
        } else if (line.size() > kMaxNamingLine) {
          return NamingSearch::kFailed;
        }
      }
      if (lf == nullptr) {
        break;
      }
      if (!skipping && BeginsWithPrefix(line)) {
        if (line.back() == '\r') {
          line.pop_back();
        }
        value = line.substr(kNamingPrefix.size());
        return NamingSearch::kFound;
      }
      line.clear();
      skipping = false;
      at = lf + 1;
    }
  }
  if (std::ferror(capture)) {
    return NamingSearch::kFailed;
  }
  // A last line without a line end counts too.
  if (!skipping && BeginsWithPrefix(line)) {
    value = line.substr(kNamingPrefix.size());
    return NamingSearch::kFound;
  }
  return NamingSearch::kNone;
}

std::string_view ServerFileName(std::string_view name) {
  const std::size_t separator = name.find_last_of("\\/");
  if (separator != std::string_view::npos) {
    name.remove_prefix(separator + 1);
  }
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    name.remove_prefix(2);
  }
  return name;
}

bool UnpackResponse(const char* sFileOut, const std::string& WorkingDir,
                    std::uint64_t header_size) {
  StreamOwner capture(platform::OpenReadStream(sFileOut));
  if (!capture) {
    return false;
  }
  std::string found;
  if (FindNamingLine(capture.get(), found) != NamingSearch::kFound) {
    return false;
  }
  TraceReport("QelUrlDownloadKT: individuato Content-disposition: filename= :: %s\n",
              found.c_str());
  const std::string_view name = ServerFileName(found);
  // A NUL can stand in no path: the file would be created under the name
  // cut at it, and the capture rewritten with the whole one.
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string destination = WorkingDir + std::string(name);
  TraceReport("QelUrlDownloadKT: file scaricato :: %s\n", destination.c_str());
  TraceReport("QelUrlDownloadKT: FileOut :: %s\n", sFileOut);

  // A server naming the capture itself would have the body overwrite it and
  // then lose the body to the path written over it.
  const bool written = !platform::IsSameFile(capture.get(), destination) &&
                       WriteBeside(WorkingDir, destination, [&](std::FILE* out) {
                         return platform::CopyTail(capture.get(), header_size, out);
                       });
  if (!written) {
    TraceReport("QelUrlDownloadKT: Impossibile scrivere il file :: %s\n", destination.c_str());
    return false;
  }
  capture.reset();
  return WriteBeside(WorkingDir, sFileOut, [&](std::FILE* out) {
    return platform::WriteStream(out, platform::StreamMode::kText, destination.data(),
                                 destination.size()) == destination.size();
  });
}

}  // namespace zeltourl
