/* One download in a process of its own, for tests whose own process has
 * threads and so must not call the library in a forked child.
 *   download_host STORE PROXY PROXY_PORT URL SFILEOUT
 * With a STORE (a folder from TrustStore), the call runs in a private mount
 * namespace where STORE/certs is /etc/ssl/certs and STORE/local is
 * /usr/local/share/ca-certificates, so that the library trusts a test's own
 * certificate authority and verifies it as it verifies any. Exits with the
 * result's low byte; 200 for wrong arguments, and when the namespace can't be
 * made, 202 (no namespace of its own), 203 (its mounts can't be made private:
 * "/" is not a mount point, as in a chroot) or 204 (the store can't be bound
 * over the system's). */
#define _GNU_SOURCE
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>

#include "ZELTOurl.h"

/* 0 when the store is the one trusted, or the exit status that says why not. */
static int Trust(const char* store) {
  char certs[4096];
  char local[4096];
  if (snprintf(certs, sizeof certs, "%s/certs", store) >= (int)sizeof certs ||
      snprintf(local, sizeof local, "%s/local", store) >= (int)sizeof local) {
    return 200;
  }
  if (unshare(CLONE_NEWNS) != 0) {
    return 202;
  }
  if (mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) {
    return 203;
  }
  if (mount(certs, "/etc/ssl/certs", NULL, MS_BIND, NULL) != 0 ||
      mount(local, "/usr/local/share/ca-certificates", NULL, MS_BIND, NULL) != 0) {
    return 204;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    return 200;
  }
  if (argv[1][0] != '\0') {
    const int failed = Trust(argv[1]);
    if (failed != 0) {
      return failed;
    }
  }
  return QelUrlDownloadKT(argv[2], atoi(argv[3]), "", "", argv[4], "file=x", argv[5]) & 0xff;
}
