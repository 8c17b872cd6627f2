#include "frontend/usage.h"

#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <unistd.h>

namespace kdr {
namespace {

constexpr size_t kLineCapacity = 1024;

void Add(char* line, size_t& length, const char* text) {
  size_t count = std::strlen(text);
  if (count > kLineCapacity - 1 - length) count = kLineCapacity - 1 - length;
  std::memcpy(line + length, text, count);
  length += count;
}

void EnsureOpen(int descriptor, int flags) {
  if (fcntl(descriptor, F_GETFD) != -1) return;
  // The lowest free number is the one that is missing.
  if (open("/dev/null", flags) != descriptor) _exit(1);
}

}  // namespace

void Complain(const char* first, const char* second, const char* third, const char* fourth, const char* fifth) {
  char line[kLineCapacity];
  size_t length = 0;
  for (const char* text : {"kdr: ", first, second, third, fourth, fifth}) Add(line, length, text);
  line[length++] = '\n';
  ssize_t ignored = write(STDERR_FILENO, line, length);
  (void)ignored;
}

void UsageError(const char* what, const char* word) {
  Complain(what, " '", word, "' (kdr --help tells more)");
  _exit(kUsageStatus);
}

void EnsureStandardStreamsOpen() {
  // Descriptor 0 must come first: with both closed, opening for 1 would return 0, and EnsureOpen
  // would end the run with status 1.
  EnsureOpen(STDIN_FILENO, O_RDONLY);
  EnsureOpen(STDOUT_FILENO, O_WRONLY);
}

}  // namespace kdr
