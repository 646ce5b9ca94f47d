// The system's CA store with one more authority, added the way an
// administrator adds one (update-ca-certificates), in a folder of the
// test's own: the machine's store is never touched. Making it and using it
// both take a private mount namespace, so they need root.
#ifndef ZELTOURL_TESTS_TRUST_STORE_H
#define ZELTOURL_TESTS_TRUST_STORE_H

#include <string>
#include <vector>

#include "support/files.h"

namespace testing_support {

class TrustStore {
 public:
  enum class Added {
    // Put in /usr/local/share/ca-certificates, then update-ca-certificates.
    kByUpdate,
    // Appended to the bundle file alone, as many images' build scripts do:
    // the hashed folder never hears of it.
    kToBundleByHand,
  };
  // Copies /etc/ssl/certs and /usr/local/share/ca-certificates and adds
  // ca_pem to the copies as `added` says. ok() is false when that failed.
  explicit TrustStore(const std::string& ca_pem, Added added = Added::kByUpdate);

  bool ok() const { return ok_; }
  // Holds certs/ (for /etc/ssl/certs) and local/ (for
  // /usr/local/share/ca-certificates); what download_host takes.
  const std::string& path() const { return dir_.path(); }
  // The command, run in a private mount namespace that sees this store as
  // the system's.
  std::vector<std::string> Inside(const std::vector<std::string>& command) const;

 private:
  TempDir dir_;
  bool ok_ = false;
};

// Runs a command (no shell) and returns its exit status; -1 when it did not
// exit by itself within the limit, and is then killed.
int RunCommand(const std::vector<std::string>& command, int limit_seconds);

}  // namespace testing_support

#endif
