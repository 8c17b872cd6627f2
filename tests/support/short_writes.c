/* Preloaded into a driver by a test, off the simulated board: a write to standard
 * output or to the result file fdll32.txt moves at most KDRTEST_WRITE_CHUNK bytes,
 * as a pipe or a file system may take only part of what it is given; the caller
 * must write on from where the system stopped. Every other write is unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include "result_file_fd.h"

ssize_t write(int fd, const void* bytes, size_t count) {
  static ssize_t (*next_write)(int, const void*, size_t);
  if (next_write == NULL) next_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  const char* chunk = getenv("KDRTEST_WRITE_CHUNK");
  size_t most = chunk != NULL ? (size_t)atoi(chunk) : 0;
  if (most > 0 && count > most && (fd == STDOUT_FILENO || IsResultFile(fd))) count = most;
  return next_write(fd, bytes, count);
}
