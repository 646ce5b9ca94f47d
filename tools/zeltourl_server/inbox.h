// The stored uploads, ROOT/inbox/NNNNNN-BASENAME.
#ifndef ZELTOURL_SERVER_INBOX_H
#define ZELTOURL_SERVER_INBOX_H

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "descriptor.h"

namespace zeltourl_server {

// A file of an upload, as it is received.
struct Upload {
  Descriptor file;
  std::string stored;  // its name in the inbox, once it has one
  bool named = false;  // `stored` is this upload's own file
};

// An upload is received into a file without a name, which takes its name
// only once the whole request has come, so the inbox never holds part of
// one, whatever stops the server. A name is only taken where nothing, a file
// or a link, is; the numbers go on from the highest one found at the start.
class Inbox {
 public:
  explicit Inbox(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }

  // Opens the file that an upload called `filename` is received into.
  bool Open(const std::string& filename, Upload& upload);
  // Gives a whole upload its name in the inbox.
  bool GiveName(const std::string& filename, Upload& upload);
  // Takes back the name an upload was given, if it was.
  void Discard(Upload& upload);

 private:
  bool IsRealFolder() const;
  // The next name, or empty once the numbers are used up.
  std::string NextName(const std::string& filename);

  std::filesystem::path folder_;
  // 64 bits: the numbers never come round to ones already given.
  std::atomic<std::uint64_t> last_;
};

}  // namespace zeltourl_server

#endif
