/* The limit a small HTTPS call is measured against: a bare OpenSSL client
 * that makes COUNT posts of BYTES bytes to URL, each on a new connection
 * with a new TLS context, as each call of the library has a new handle. It
 * verifies the server against the system's hashed CA folder and its
 * address, reads the whole reply and writes it to OUT.
 *   bench_tls_post https://HOST:PORT/PATH COUNT BYTES OUT
 * Exits 0 once every post got a 200. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define CA_FOLDER "/etc/ssl/certs"

static int fail(const char* what) {
  fprintf(stderr, "bench_tls_post: %s\n", what);
  ERR_print_errors_fp(stderr);
  return 1;
}

static int connect_to(const char* host, const char* port) {
  struct addrinfo hints = {0};
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = NULL;
  if (getaddrinfo(host, port, &hints, &found) != 0) return -1;
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  return fd;
}

/* One post; 0 when the reply was a 200 and reached OUT. */
static int post(const char* host, const char* port, const char* request, size_t length,
                const char* out_path) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == NULL || SSL_CTX_load_verify_dir(context, CA_FOLDER) != 1) {
    return fail("no TLS context");
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, NULL);
  const int fd = connect_to(host, port);
  if (fd < 0) return fail("cannot connect");
  SSL* tls = SSL_new(context);
  X509_VERIFY_PARAM* param = SSL_get0_param(tls);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host) != 1 && SSL_set1_host(tls, host) != 1) {
    return fail("cannot set the name to verify");
  }
  SSL_set_tlsext_host_name(tls, host);
  SSL_set_fd(tls, fd);
  if (SSL_connect(tls) != 1) return fail("the handshake failed");
  if (SSL_get_verify_result(tls) != X509_V_OK) return fail("the server is not verified");
  if (SSL_write(tls, request, (int)length) != (int)length) return fail("cannot send");
  const int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return fail("cannot create the output file");
  char buffer[16384];
  size_t total = 0;
  char status[16] = {0};
  for (;;) {
    const int got = SSL_read(tls, buffer, sizeof buffer);
    if (got <= 0) break;
    if (total < sizeof status - 1) {
      memcpy(status + total, buffer,
             (size_t)got < sizeof status - 1 - total ? (size_t)got : sizeof status - 1 - total);
    }
    total += (size_t)got;
    if (write(out, buffer, (size_t)got) != got) return fail("cannot write");
  }
  close(out);
  SSL_shutdown(tls);
  SSL_free(tls);
  close(fd);
  SSL_CTX_free(context);
  return strncmp(status, "HTTP/1.1 200 ", 13) == 0 ? 0 : fail("the status is not 200");
}

int main(int argc, char** argv) {
  if (argc != 5 || strncmp(argv[1], "https://", 8) != 0) {
    fprintf(stderr, "usage: bench_tls_post https://HOST:PORT/PATH COUNT BYTES OUT\n");
    return 2;
  }
  char host[256];
  const char* start = argv[1] + 8;
  const char* slash = strchr(start, '/');
  const char* path = slash != NULL ? slash : "/";
  const size_t host_length = slash != NULL ? (size_t)(slash - start) : strlen(start);
  if (host_length == 0 || host_length >= sizeof host) return fail("bad URL");
  memcpy(host, start, host_length);
  host[host_length] = '\0';
  char* colon = strrchr(host, ':');
  if (colon == NULL) return fail("the URL has no port");
  *colon = '\0';
  const long count = atol(argv[2]);
  const size_t bytes = (size_t)atol(argv[3]);
  char* request = malloc(bytes + 512);
  if (request == NULL) return fail("out of memory");
  const int head = snprintf(request, 512,
                            "POST %s HTTP/1.1\r\nHost: %s:%s\r\nAccept: */*\r\n"
                            "Content-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: %zu\r\nConnection: close\r\n\r\n",
                            path, host, colon + 1, bytes);
  if (head <= 0 || head >= 512) return fail("the URL is too long");
  memset(request + head, 'a', bytes);
  for (long i = 0; i < count; ++i) {
    if (post(host, colon + 1, request, (size_t)head + bytes, argv[4]) != 0) return 1;
  }
  free(request);
  return 0;
}
