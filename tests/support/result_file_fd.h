/* For the preloads of the tests: whether a descriptor is open on the result file
 * fdll32.txt, judged by the path /proc/self/fd shows for it. Only calls that are
 * safe inside write and close themselves. */
#pragma once

#include <string.h>
#include <unistd.h>

static int IsResultFile(int fd) {
  static const char kResultName[] = "/fdll32.txt";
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
