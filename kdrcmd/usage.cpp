#include "kdrcmd/usage.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <unistd.h>

#include "kdrcmd/text_buffer.h"

namespace kdr {
namespace {

constexpr size_t kLineCapacity = 1024;  // with its line feed

int g_port_device_error;

constexpr char kNoDevice[] =
    "kdr: no /dev/port, the board's device, on this machine: 'kdr-access check' tells what it needs; "
    "'kdrsim kdr ...' runs kdr on the simulated board\n";
constexpr char kRefused[] =
    "kdr: /dev/port, the board's device, is not open to you: 'kdr-access check' tells what is missing; "
    "'kdrsim kdr ...' runs kdr on the simulated board\n";

void EnsureOpen(int descriptor, int flags) {
  if (fcntl(descriptor, F_GETFD) != -1) return;
  // The lowest free number is the one that is missing.
  if (open("/dev/null", flags) != descriptor) _exit(1);
}

}  // namespace

void Complain(const char* first, const char* second, const char* third, const char* fourth, const char* fifth) {
  TextBuffer<kLineCapacity - 1> line{};
  for (const char* text : {"kdr: ", first, second, third, fourth, fifth}) line.Add(text);
  line.EndLine();
  ssize_t ignored = write(STDERR_FILENO, line.bytes, line.length);
  (void)ignored;
}

void UsageError(const char* what, const char* word) {
  Complain(what, " '", word, "' (kdr --help tells more)");
  _exit(kUsageStatus);
}

void ArmPortDeviceHint(int error) { g_port_device_error = error; }

void WritePortDeviceHint() {
  const char* hint = nullptr;
  if (g_port_device_error == ENOENT || g_port_device_error == ENXIO || g_port_device_error == ENODEV) hint = kNoDevice;
  if (g_port_device_error == EACCES || g_port_device_error == EPERM) hint = kRefused;
  if (hint == nullptr) return;
  ssize_t ignored = write(STDERR_FILENO, hint, std::strlen(hint));
  (void)ignored;
}

void EnsureStandardStreamsOpen() {
  EnsureOpen(STDIN_FILENO, O_RDONLY);
  EnsureOpen(STDOUT_FILENO, O_WRONLY);
}

}  // namespace kdr
