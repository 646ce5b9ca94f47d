/* The machine's own behaviour when a file is written: a plain loop that
 * write()s MIB MiB of zeros to a new OUT, WRITE_KIB KiB at a time, and
 * does nothing else.
 *   bench_write_loop OUT MIB WRITE_KIB */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: bench_write_loop OUT MIB WRITE_KIB\n");
    return 2;
  }
  const long long total = atoll(argv[2]) << 20;
  const size_t each = (size_t)atol(argv[3]) << 10;
  char* block = each > 0 ? calloc(1, each) : NULL;
  const int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (block == NULL || out < 0) {
    fprintf(stderr, "bench_write_loop: cannot start\n");
    return 1;
  }
  for (long long done = 0; done < total;) {
    const size_t size = total - done < (long long)each ? (size_t)(total - done) : each;
    const ssize_t wrote = write(out, block, size);
    if (wrote <= 0) {
      fprintf(stderr, "bench_write_loop: cannot write\n");
      return 1;
    }
    done += wrote;
  }
  free(block);
  return close(out) == 0 ? 0 : 1;
}
