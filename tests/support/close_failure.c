/* Preloaded into kdriof by a test, off the simulated board: the close of the
 * result file fdll32.txt really closes the descriptor and then fails with the error
 * number in KDRTEST_CLOSE_ERRNO, as a close on a network file system can report a
 * write-back error. Every other close is passed on unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "result_file_fd.h"

int close(int fd) {
  static int (*next_close)(int);
  if (next_close == NULL) next_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
  const char* code = getenv("KDRTEST_CLOSE_ERRNO");
  int fails = fd >= 0 && code != NULL && IsResultFile(fd);
  int result = next_close(fd);
  if (!fails || result != 0) return result;
  errno = atoi(code);
  return -1;
}
