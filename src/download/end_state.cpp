#include "download/end_state.h"

#include "download/file_beside.h"
#include "download/place_body.h"
#include "download/unpack.h"
#include "frame/trace.h"

namespace zeltourl {
namespace {

TransferResult PlaceBodyApart(ReplyRoute& reply) {
  TraceDestination(reply.naming(), reply.body().final_path(), reply.sFileOut());
  return PlaceBody(reply.body(), reply.sFileOut(), BodySource::kApart) ? CURLE_OK : kFileError;
}

}  // namespace

TransferResult SettleDownload(ReplyRoute& reply, TransferResult result, long status) {
  // libcurl takes a connection closed inside the headers for a complete
  // reply; a 200 that never finished its headers is a reply cut short, and
  // must not replace a good file with an empty one.
  if (result == CURLE_OK && status == 200 && !reply.headers_ended()) {
    result = CURLE_PARTIAL_FILE;
  }
  // A transfer that did not complete is never unpacked: a body cut short
  // must not replace a good file of that name.
  if (status != 200 || result != CURLE_OK) {
    if (reply.body_apart()) {
      MoveBodyBack(reply.body(), reply.sFileOut());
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
                        reply.unnamed_bytes())
             ? result
             : kFileError;
}

}  // namespace zeltourl
