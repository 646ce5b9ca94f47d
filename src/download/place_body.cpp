#include "download/place_body.h"

#include <cstdio>
#include <string>

#include "frame/platform.h"
#include "frame/trace.h"

namespace zeltourl {
namespace {

enum class Placement {
  kPlaced,          // the body is at its destination, sFileOut holds the path
  kBodyNotPlaced,   // nothing changed: the destination is as it was
  kPathNotWritten,  // the body is at its destination, sFileOut as it was
  kPathIncomplete,  // the body is at its destination, sFileOut holds part of the path
};

// Writes the path as the whole content of sFileOut, in place.
Placement WritePathInPlace(const char* sFileOut, const std::string& path) {
  std::FILE* const stream = platform::OpenWriteStream(sFileOut, platform::kPathTextMode);
  if (stream == nullptr) {
    return Placement::kPathNotWritten;
  }
  const bool written = platform::WriteStream(stream, platform::kPathTextMode, path.data(),
                                             path.size()) == path.size();
  const bool closed = std::fclose(stream) == 0;
  return written && closed ? Placement::kPlaced : Placement::kPathIncomplete;
}

Placement Place(FileBeside& body, const char* sFileOut) {
  if (!body.PutInPlace()) {
    TraceReport("QelUrlDownloadKT: Impossibile scrivere il file :: %s\n",
                body.final_path().c_str());
    return Placement::kBodyNotPlaced;
  }
  return WritePathInPlace(sFileOut, body.final_path());
}

}  // namespace

bool PlaceBody(FileBeside& body, const char* sFileOut, BodySource source) {
  switch (Place(body, sFileOut)) {
    case Placement::kPlaced:
      return true;
    case Placement::kBodyNotPlaced:
      if (source == BodySource::kApart) {
        MoveBodyBack(body, sFileOut);
      }
      return false;
    case Placement::kPathNotWritten:
      // sFileOut still holds the headers; the body is safe under its name
      // whether or not it fits after them.
      if (source == BodySource::kApart) {
        AppendFile(body.final_path(), sFileOut);
      }
      return false;
    case Placement::kPathIncomplete:
      return false;
  }
  return false;
}

}  // namespace zeltourl
