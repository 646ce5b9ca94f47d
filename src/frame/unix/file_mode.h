// The mode and owner a file takes when it replaces another, for the library's
// file beside a destination and for the command line's, which compiles this
// header in.
#ifndef ZELTOURL_FRAME_UNIX_FILE_MODE_H
#define ZELTOURL_FRAME_UNIX_FILE_MODE_H

#include <sys/stat.h>
#include <unistd.h>

namespace zeltourl::platform {

// A file that replaces another keeps its permission bits: a private file
// must not become readable by others. Set-user-ID and set-group-ID are not
// carried over to bytes the server sent. A new file lets the umask decide,
// as for any file the host creates. It keeps the owner and group too where
// the process may set them: a host running as root must leave a user's file
// the user's. `replaced` is what lstat() said of the path, null when no
// regular file is there; false when the permission bits could not be set.
inline bool TakeOverModeAndOwner(int fd, const struct stat* replaced) {
  if (replaced == nullptr) {
    return true;
  }
  // Refused unless the process may; the file is then the process's.
  (void)!fchown(fd, replaced->st_uid, replaced->st_gid);
  return fchmod(fd, replaced->st_mode & 0777) == 0;
}

}  // namespace zeltourl::platform

#endif
