// Another process holding a lease on a file, as Samba's kernel oplocks and
// the NFS server's delegations take one (F_SETLEASE): the kernel tells it
// when someone opens the file, and it gives the lease up then, as a
// cooperative holder does.
#ifndef ZELTOURL_TESTS_LEASE_HOLDER_H
#define ZELTOURL_TESTS_LEASE_HOLDER_H

#include <sys/types.h>

#include <string>

namespace testing_support {

class LeaseHolder {
 public:
  // Takes a write lease on the existing file at path, which no descriptor
  // may hold open meanwhile; a write lease is broken by any open.
  explicit LeaseHolder(const std::string& path);
  // Ends the holder, whatever it is doing.
  ~LeaseHolder();
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  // The lease was taken and is held.
  bool holding() const { return holding_; }
  // Waits, up to a bound, for the holder to end; true when it was asked to
  // give the lease up and did.
  bool GaveItUp();

 private:
  pid_t child_ = -1;
  int from_child_ = -1;
  bool holding_ = false;
};

}  // namespace testing_support

#endif
