// The one place where a download's files reach their end state.
#ifndef ZELTOURL_DOWNLOAD_END_STATE_H
#define ZELTOURL_DOWNLOAD_END_STATE_H

#include "download/reply_route.h"
#include "frame/transfer.h"

namespace zeltourl {

// Settles the files of a download whose transfer is over and whose files
// are closed, and gives the call's result. result is the transfer's, status
// the reply's HTTP status.
//
// | status | transfer | the body          | result | sFileOut          | the server's file  |
// |--------|----------|-------------------|--------|-------------------|--------------------|
// | not 200| any      | in sFileOut       | result | the whole capture | untouched          |
// | 200    | failed   | apart or in it    | result | the whole capture | untouched          |
// | 200    | headers never ended | none   | 18     | the whole capture | untouched          |
// | 200    | complete | sFileOut is not a regular file | -1 | untouched | untouched          |
// | 200    | complete | apart             | 0      | its path          | the body           |
// | 200    | complete | in sFileOut, named| 0      | its path          | the body           |
// | 200    | complete | no usable name    | -1     | the whole capture | untouched          |
// | 200    | complete | not placed        | -1     | the whole capture | untouched          |
// | 200    | complete | placed, its path not written | -1 | the capture, or what of the path fit |
// the body |
//
// "The whole capture" is every header block and then the body, or as much
// of it as the disk took. A body that arrived whole is never deleted: when
// it can't be put back into sFileOut, its file beside the destination is
// kept, and the trace names it.
TransferResult SettleDownload(ReplyRoute& reply, TransferResult result, long status);

}  // namespace zeltourl

#endif
