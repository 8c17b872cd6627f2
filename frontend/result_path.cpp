/*
 * Builds the result file's absolute path in the caller's buffer: a leading tilde is expanded, a
 * relative path gets the working directory in front, and the tidied text has its last component
 * replaced by the file name. The pieces go through PathBuilder, whose fits flag stays false after
 * the first piece that is too long, so one check covers several additions. A null or empty program
 * path puts the file in the root directory.
 */
#include "frontend/result_path.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

#include "kernel/calls.h"

namespace kdr {
namespace {

constexpr char kResultName[] = "/fdll32.txt";
constexpr size_t kWorkingDirectoryCapacity = 4096;

struct PathBuilder {
  char* out;
  size_t capacity;
  size_t length;
  bool fits;
};

void Add(PathBuilder& path, const char* text, size_t length) {
  // The strict comparison keeps a byte for the terminator: with capacity 8 and length 3, four more
  // characters fit and five do not.
  if (!path.fits || length >= path.capacity - path.length) {
    path.fits = false;
    return;
  }
  std::memcpy(path.out + path.length, text, length);
  path.length += length;
  path.out[path.length] = '\0';
}

void Add(PathBuilder& path, const char* text) { Add(path, text, std::strlen(text)); }

// The home directory a leading "~" or "~name" stands for, as the shell expands it;
// nullptr when there is no such user (the text then stays as it is).
const char* HomeDirectory(const char* name, size_t length) {
  if (length == 0) {
    if (const char* home = std::getenv("HOME")) return home;
    const passwd* entry = getpwuid(kernel::GetUid());
    return entry != nullptr ? entry->pw_dir : nullptr;
  }
  char user[256];
  if (length >= sizeof user) return nullptr;
  std::memcpy(user, name, length);
  user[length] = '\0';
  const passwd* entry = getpwnam(user);
  return entry != nullptr ? entry->pw_dir : nullptr;
}

// Collapses runs of "/", drops "." and resolves ".." against the component before
// it, in place, on an absolute path. Links are not consulted.
void Normalise(char* path) {
  // Writing in place never overtakes reading, as every component of an absolute path has a slash
  // before it. In /a/b/../c the ".." takes write from 4 back to 2, giving /a/c; at the root it
  // changes nothing.
  size_t write = 0;
  const char* read = path;
  while (*read != '\0') {
    while (*read == '/') ++read;
    if (*read == '\0') break;
    const char* component = read;
    while (*read != '\0' && *read != '/') ++read;
    size_t length = static_cast<size_t>(read - component);
    if (length == 1 && component[0] == '.') continue;
    if (length == 2 && component[0] == '.' && component[1] == '.') {
      while (write > 0 && path[write - 1] != '/') --write;
      if (write > 0) --write;
      continue;
    }
    path[write++] = '/';
    std::memmove(path + write, component, length);
    write += length;
  }
  // A path that cancels out, such as /a/.., becomes the root, so the caller still finds a slash to
  // cut at.
  if (write == 0) path[write++] = '/';
  path[write] = '\0';
}

}  // namespace

bool ResultFilePath(const char* program_path, char* out, size_t capacity) {
  PathBuilder path{out, capacity, 0, capacity > 0};
  if (capacity > 0) out[0] = '\0';
  if (program_path == nullptr || program_path[0] == '\0') {
    Add(path, kResultName);
  } else {
    const char* rest = program_path;
    const char* home = nullptr;
    if (program_path[0] == '~') {
      size_t name_length = std::strcspn(program_path + 1, "/");
      home = HomeDirectory(program_path + 1, name_length);
      if (home != nullptr) rest = program_path + 1 + name_length;
    }
    // An empty home adds no text, so the rest decides: with HOME empty, ~/bin/x becomes /bin/x and
    // needs no working directory.
    char first = home != nullptr && home[0] != '\0' ? home[0] : rest[0];
    if (first != '/') {
      char directory[kWorkingDirectoryCapacity];
      if (getcwd(directory, sizeof directory) == nullptr) return false;
      Add(path, directory);
      if (path.length == 0 || out[path.length - 1] != '/') Add(path, "/");
    }
    if (home != nullptr) Add(path, home);
    Add(path, rest);
    // Checked before the cut, since a path missing a piece would name another directory.
    if (!path.fits) {
      errno = ENAMETOOLONG;
      return false;
    }
    Normalise(out);
    // The directory part is everything before the last "/", or "/" itself.
    char* last = std::strrchr(out, '/');
    path.length = last == out ? 1 : static_cast<size_t>(last - out);
    out[path.length] = '\0';
    Add(path, kResultName);
  }
  if (!path.fits) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

}  // namespace kdr
