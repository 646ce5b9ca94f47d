/* One download in a process of its own, for tests whose own process has
 * threads and so must not call the library in a forked child.
 *   download_host BUNDLE PROXY PROXY_PORT URL SFILEOUT
 * With a BUNDLE, the call runs in a private mount namespace where the
 * system's CA bundle is replaced by that file, so that the library trusts a
 * test's own certificate and verifies it as it verifies any. Exits with the
 * result's low byte, or 200 when the namespace can't be made. */
#define _GNU_SOURCE
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>

#include "ZELTOurl.h"

static int Trust(const char* bundle) {
  return unshare(CLONE_NEWNS) == 0 && mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL) == 0 &&
         mount(bundle, "/etc/ssl/certs/ca-certificates.crt", NULL, MS_BIND, NULL) == 0;
}

int main(int argc, char** argv) {
  if (argc != 6 || (argv[1][0] != '\0' && !Trust(argv[1]))) {
    return 200;
  }
  return QelUrlDownloadKT(argv[2], atoi(argv[3]), "", "", argv[4], "file=x", argv[5]) & 0xff;
}
