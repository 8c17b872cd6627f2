/* Preloaded into kdriof by a test, off the simulated board: the close of the
 * result file fdll32.txt really closes the descriptor and then fails with the error
 * number in KDRTEST_CLOSE_ERRNO, as a close on a network file system can report a
 * write-back error. Every other close is passed on unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char kResultName[] = "/fdll32.txt";

static int IsResultFile(int fd) {
  char link[32] = "/proc/self/fd/";
  char digits[12];
  int count = 0;
  unsigned value = (unsigned)fd;
  do {
    digits[count++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  size_t length = strlen(link);
  while (count > 0) link[length++] = digits[--count];
  link[length] = '\0';
  char target[4096];
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  size_t name_length = sizeof kResultName - 1;
  return (size_t)n >= name_length && strcmp(target + n - name_length, kResultName) == 0;
}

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
