/*
 * Recovers a download from a reply captured whole in one file: it searches the capture line by
 * line for the naming line, copies everything after the headers into a file beside the
 * destination, and hands that file to PlaceBody. UnpackResponse drives the steps on a single read
 * stream, which the search, the destination check and the copy share. Until PlaceBody runs the
 * capture is only read, so an earlier failure leaves it whole.
 */
#include "download/unpack.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "download/place_body.h"
#include "frame/platform.h"
#include "frame/trace.h"

namespace zeltourl {
NamingSearch FindNamingLine(std::FILE* capture, std::string& value) {
  // The search starts wherever the stream stands. A line may span blocks, so line and skipping
  // carry over from one fread to the next.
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
        // The prefix is tested once, when the line first grows to its length: if a block ends
        // after 5 bytes of it, the next block's append completes it and triggers the test.
        const bool decided = line.size() >= kNamingPrefix.size();
        line.append(at, stop);
        if (!decided && line.size() >= kNamingPrefix.size() && !IsNamingLine(line)) {
          skipping = true;
          line.clear();
        } else if (line.size() > kMaxNamingLine) {
          return NamingSearch::kFailed;
        }
      }
      if (lf == nullptr) {
        break;
      }
      // A line shorter than the prefix arrives here untested.
      if (!skipping && IsNamingLine(line)) {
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
  // fread gives 0 both at the end and on an error; only ferror tells them apart.
  if (std::ferror(capture)) {
    return NamingSearch::kFailed;
  }
  // A last line without a line end counts too.
  if (!skipping && IsNamingLine(line)) {
    value = line.substr(kNamingPrefix.size());
    return NamingSearch::kFound;
  }
  return NamingSearch::kNone;
}

bool UsableName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos;
}

bool DestinationAllowed(const char* sFileOut, std::FILE* capture, const std::string& destination) {
  return !platform::SameFileNotFollowingLinks(sFileOut, destination.c_str()) &&
         !platform::StreamIsAt(capture, destination);
}

void TraceDestination(const std::string& found, const std::string& destination,
                      const char* sFileOut) {
  TraceReport("QelUrlDownloadKT: individuato Content-disposition: filename= :: %s\n",
              found.c_str());
  TraceReport("QelUrlDownloadKT: file scaricato :: %s\n", destination.c_str());
  TraceReport("QelUrlDownloadKT: FileOut :: %s\n", sFileOut);
}

bool UnpackResponse(const char* sFileOut, const std::string& WorkingDir, std::uint64_t header_size,
                    std::uint64_t search_from) {
  platform::StreamOwner capture(platform::OpenReadStream(sFileOut));
  // A device such as /dev/zero would be searched for ever.
  if (!capture || !platform::IsRegularFile(capture.get())) {
    return false;
  }
  // A proxy's answer to CONNECT names no file.
  std::string found;
  if (!platform::Seek(capture.get(), search_from) ||
      FindNamingLine(capture.get(), found) != NamingSearch::kFound) {
    return false;
  }
  const std::string_view name = ServerFileName(found);
  FileBeside body(WorkingDir + std::string(name));
  const std::string& destination = body.final_path();
  // Traced before the checks below, so a refused name shows up too.
  TraceDestination(found, destination, sFileOut);
  // The order matters: Create() runs only once the name and destination have passed.
  bool written = UsableName(name) && DestinationAllowed(sFileOut, capture.get(), destination) &&
                 body.Create() && platform::CopyTail(capture.get(), header_size, body.stream());
  // Close() stands before written so that a failed copy still closes the file, and a failed close
  // counts as a failed write.
  written = body.created() && body.Close() && written;
  if (!written) {
    TraceReport("QelUrlDownloadKT: Impossibile scrivere il file :: %s\n", destination.c_str());
    return false;
  }
  capture.reset();
  return PlaceBody(body, sFileOut, BodySource::kCapture);
}

}  // namespace zeltourl
