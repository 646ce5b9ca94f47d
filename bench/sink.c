/* A fast receiver for the upload rows: on 127.0.0.1, one connection after
 * another, it reads each request's body 1 MiB at a time and drops it, so
 * that what is measured is the client, not a server that stores or parses
 * what comes. The answer is "received N" (N: the body's bytes).
 *   bench_sink     prints "listening on http://127.0.0.1:PORT/" and serves
 *                  until it is stopped */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#define BUFFER_SIZE (1 << 20)

static int send_text(int fd, const char* text) {
  size_t size = strlen(text);
  while (size > 0) {
    const ssize_t sent = send(fd, text, size, MSG_NOSIGNAL);
    if (sent <= 0) return 0;
    text += sent;
    size -= (size_t)sent;
  }
  return 1;
}

/* The value of header NAME (with its colon) in HEAD, or NULL. */
static const char* header(const char* head, const char* name) {
  const size_t length = strlen(name);
  for (const char* line = strstr(head, "\r\n"); line != NULL; line = strstr(line + 2, "\r\n")) {
    if (strncasecmp(line + 2, name, length) == 0) {
      const char* value = line + 2 + length;
      while (*value == ' ' || *value == '\t') ++value;
      return value;
    }
  }
  return NULL;
}

static void serve(int fd, char* buffer) {
  size_t filled = 0;
  char* head_end = NULL;
  while (head_end == NULL) {
    const ssize_t got = recv(fd, buffer + filled, BUFFER_SIZE - 1 - filled, 0);
    if (got <= 0) return;
    filled += (size_t)got;
    buffer[filled] = '\0';
    head_end = strstr(buffer, "\r\n\r\n");
    if (head_end == NULL && filled >= BUFFER_SIZE - 1) return;
  }
  head_end[2] = '\0';
  const char* length_text = header(buffer, "Content-Length:");
  if (length_text == NULL) {
    send_text(fd, "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const long long length = atoll(length_text);
  const char* expect = header(buffer, "Expect:");
  if (expect != NULL && strncasecmp(expect, "100-continue", 12) == 0 &&
      !send_text(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
    return;
  }
  long long received = (long long)(filled - (size_t)(head_end + 4 - buffer));
  while (received < length) {
    const ssize_t got = recv(fd, buffer, BUFFER_SIZE, 0);
    if (got <= 0) return;
    received += got;
  }
  char body[64];
  char answer[256];
  snprintf(body, sizeof body, "received %lld\n", received);
  snprintf(answer, sizeof answer,
           "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
           "Connection: close\r\n\r\n%s",
           strlen(body), body);
  send_text(fd, answer);
}

int main(void) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, (struct sockaddr*)&address, &length) != 0) {
    perror("bench_sink");
    return 1;
  }
  char* buffer = malloc(BUFFER_SIZE);
  if (buffer == NULL) return 1;
  printf("listening on http://127.0.0.1:%d/\n", ntohs(address.sin_port));
  fflush(stdout);
  for (;;) {
    const int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd, buffer);
    close(fd);
  }
}
