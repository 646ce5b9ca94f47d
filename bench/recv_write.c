/* The limit a download is measured against: a bare client that posts
 * PARAMETERS to URL, recv()s the reply into one 1 MiB buffer and write()s
 * its body to OUT, and does nothing else.
 *   bench_recv_write http://HOST:PORT/PATH PARAMETERS OUT
 * Exits 0 once the whole body of a 200 with a Content-Length is written. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#define BUFFER_SIZE (1 << 20)

/* Returns 1, the exit status, so main can report and leave in one statement; what is still open
   then is released by the process ending. */
static int fail(const char* what) {
  fprintf(stderr, "bench_recv_write: %s\n", what);
  return 1;
}

/* write() may take fewer bytes than asked, so this repeats from where it stopped. Returns 1 once
   everything is written, at once for size 0, and 0 on an error. */
static int write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t wrote = write(fd, data, size);
    if (wrote <= 0) return 0;
    data += wrote;
    size -= (size_t)wrote;
  }
  return 1;
}

static int send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    /* MSG_NOSIGNAL turns a connection closed by the peer into an error return; without it SIGPIPE
       would end the process. */
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return 0;
    data += sent;
    size -= (size_t)sent;
  }
  return 1;
}

/* Connects to the HOST:PORT of an http:// URL and sets *path to its path. */
static int connect_to(const char* url, char* host, size_t host_size, const char** path) {
  if (strncmp(url, "http://", 7) != 0) return -1;
  const char* start = url + 7;
  const char* slash = strchr(start, '/');
  *path = slash != NULL ? slash : "/";
  const size_t length = slash != NULL ? (size_t)(slash - start) : strlen(start);
  if (length == 0 || length >= host_size) return -1;
  memcpy(host, start, length);
  host[length] = '\0';
  /* The port is required. The colon is overwritten so that getaddrinfo gets host and port as two
     strings, and put back before returning because main sends host whole in the Host header. */
  char* colon = strrchr(host, ':');
  if (colon == NULL) return -1;
  *colon = '\0';
  struct addrinfo hints = {0};
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = NULL;
  if (getaddrinfo(host, colon + 1, &hints, &found) != 0) return -1;
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  *colon = ':';
  return fd;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: bench_recv_write http://HOST:PORT/PATH PARAMETERS OUT\n");
    return 2;
  }
  char host[256];
  const char* path = NULL;
  const int socket_fd = connect_to(argv[1], host, sizeof host, &path);
  if (socket_fd < 0) return fail("cannot connect");
  char* buffer = malloc(BUFFER_SIZE);
  if (buffer == NULL) return fail("out of memory");
  const int request_length =
      snprintf(buffer, BUFFER_SIZE,
               "POST %s HTTP/1.1\r\nHost: %s\r\nAccept: */*\r\n"
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %zu\r\n"
               "Connection: close\r\n\r\n%s",
               path, host, strlen(argv[2]), argv[2]);
  /* snprintf returns the length the full text needs, so a value of BUFFER_SIZE or more means the
     request was cut. */
  if (request_length <= 0 || request_length >= BUFFER_SIZE ||
      !send_all(socket_fd, buffer, (size_t)request_length)) {
    return fail("cannot send the request");
  }

  /* The head, read into the same buffer as the body. */
  size_t filled = 0;
  char* head_end = NULL;
  while (head_end == NULL) {
    /* One byte is kept free for the NUL that strstr needs. The search restarts at the buffer's
       beginning, so a blank line split between two reads is still found. */
    const ssize_t got = recv(socket_fd, buffer + filled, BUFFER_SIZE - 1 - filled, 0);
    if (got <= 0) return fail("the reply ended in its head");
    filled += (size_t)got;
    buffer[filled] = '\0';
    head_end = strstr(buffer, "\r\n\r\n");
    if (head_end == NULL && filled >= BUFFER_SIZE - 1) return fail("the head is too long");
  }
  *head_end = '\0';
  if (strncmp(buffer, "HTTP/1.1 200 ", 13) != 0) return fail("the status is not 200");
  long long length = -1;
  /* Starts after the status line. The name with its colon is 15 characters and follows a 2-byte
     line end, so the value begins at line + 17; if the header repeats, the last one counts. */
  for (const char* line = strstr(buffer, "\r\n"); line != NULL; line = strstr(line + 2, "\r\n")) {
    if (strncasecmp(line + 2, "Content-Length:", 15) == 0) length = atoll(line + 17);
  }
  if (length < 0) return fail("the reply has no Content-Length");

  const int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return fail("cannot create the output file");
  /* The last read may already hold body bytes. With filled 1000 and head_end at offset 196, the
     body starts at 200 and 800 bytes are written here. */
  const size_t body_start = (size_t)(head_end + 4 - buffer);
  long long written = (long long)(filled - body_start);
  if (!write_all(out, buffer + body_start, filled - body_start)) return fail("cannot write");
  while (written < length) {
    /* Asks for a full buffer whatever remains, so written can pass length; the return statement
       checks for that. */
    const ssize_t got = recv(socket_fd, buffer, BUFFER_SIZE, 0);
    if (got <= 0) return fail("the body was cut short");
    if (!write_all(out, buffer, (size_t)got)) return fail("cannot write");
    written += got;
  }
  /* close() can report a write error that was delayed until now. */
  if (close(out) != 0) return fail("cannot write");
  close(socket_fd);
  free(buffer);
  return written == length ? 0 : fail("the body is longer than its Content-Length");
}
