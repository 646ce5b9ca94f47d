#include "download/end_state.h"

#include "download/file_beside.h"
#include "download/unpack.h"
#include "frame/trace.h"

namespace zeltourl {
namespace {

// Puts a body that arrived whole back after the headers in sFileOut. When
// that fails too (a full disk), its own file is the only complete copy, and
// it stays where it is.
void PutBackWhole(FileBeside& body, const char* sFileOut) {
  if (!AppendFile(body.temp_path(), sFileOut)) {
    body.Keep();
    TraceReport("QelUrlDownloadKT: file temporaneo conservato :: %s\n", body.temp_path().c_str());
  }
}

TransferResult PlaceBodyApart(ReplyRoute& reply) {
  FileBeside& body = reply.body();
  TraceDestination(reply.naming(), body.final_path(), reply.sFileOut());
  switch (PlaceDownload(body, reply.sFileOut())) {
    case Placement::kPlaced:
      return CURLE_OK;
    case Placement::kBodyNotPlaced:
      PutBackWhole(body, reply.sFileOut());
      return kFileError;
    case Placement::kPathNotWritten:
      // sFileOut still holds the headers; the body is safe under its name
      // whether or not it fits after them.
      AppendFile(body.final_path(), reply.sFileOut());
      return kFileError;
    case Placement::kPathIncomplete:
      return kFileError;
  }
  return kFileError;
}

}  // namespace

TransferResult SettleDownload(ReplyRoute& reply, TransferResult result, long status) {
  // A transfer that did not complete is never unpacked: a body cut short
  // must not replace a good file of that name.
  if (status != 200 || result != CURLE_OK) {
    if (reply.body_apart()) {
      AppendFile(reply.body().temp_path(), reply.sFileOut());
    }
    return result;
  }
  if (!reply.capture_is_regular()) {
    return kFileError;
  }
  if (reply.body_apart()) {
    return PlaceBodyApart(reply);
  }
  return UnpackResponse(reply.sFileOut(), reply.WorkingDir(), reply.header_bytes(),
                        reply.proxy_bytes())
             ? result
             : kFileError;
}

}  // namespace zeltourl
