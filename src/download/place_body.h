// The one place where a download's body, complete in a file beside its
// destination, is put under the server's name and its path written into
// sFileOut: for a body written apart as it came, and for one unpacked from
// the capture after the transfer.
#ifndef ZELTOURL_DOWNLOAD_PLACE_BODY_H
#define ZELTOURL_DOWNLOAD_PLACE_BODY_H

#include "download/file_beside.h"

namespace zeltourl {

// Where the body's file was written from.
enum class BodySource {
  kApart,    // straight from the transfer: sFileOut holds the headers only
  kCapture,  // copied out of the capture, which sFileOut still holds whole
};

// Renames the closed body file over its destination and then writes the
// destination's path as the whole of sFileOut. sFileOut is rewritten in
// place, never replaced: its other hard links, its owner, group and mode,
// and a symbolic link leading to it stay as they were. It is emptied
// first, so the path needs no room beyond its own on a full disk.
// True once the path is written. Otherwise false, with sFileOut
// holding the whole capture again where it can: a body from kApart goes
// back after the headers (moved from its file when it could not be placed,
// copied from its destination when the path could not be written), one
// from kCapture is still there. Only a path written in part leaves that
// part, the body being safe at its destination.
bool PlaceBody(FileBeside& body, const char* sFileOut, BodySource source);

}  // namespace zeltourl

#endif
