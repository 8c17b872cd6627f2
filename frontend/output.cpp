#include "frontend/output.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "failure/failure.h"
#include "kernel/calls.h"
#include "frontend/result_path.h"
#include "number/numeric.h"

namespace kdr {
namespace {

constexpr size_t kBufferSize = 128;
constexpr char kLineEnd = '\n';

struct Destination {
  int descriptor;
  bool is_result_file;  // standard output otherwise, which writes each line out at its end
  bool opened;          // standard output: used by a write in this run
  // Read by the end processing, which may run in a signal handler.
  volatile size_t fill;
  char buffer[kBufferSize];
};

Destination g_destination;
int g_io_status;

// Writes the fill count out: one write call, then more for whatever a write left
// over (a file-size limit, a signal), until all is written or a call fails. The
// fill is cleared before the first call, so an interrupt can never write the same
// bytes twice; they are dropped on failure too.
bool WriteOut() {
  size_t count = g_destination.fill;
  g_destination.fill = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const char* bytes = g_destination.buffer;
  while (count > 0) {
    ssize_t written = write(g_destination.descriptor, bytes, count);
    if (written == -1) {
      g_io_status = errno;
      return false;
    }
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

void WriteBytes(const char* bytes, size_t length) {
  g_destination.opened = true;
  while (length > 0) {
    size_t fill = g_destination.fill;
    size_t room = kBufferSize - fill;
    size_t part = length < room ? length : room;
    std::memcpy(g_destination.buffer + fill, bytes, part);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_destination.fill = fill + part;
    bytes += part;
    length -= part;
    if (part == room) WriteOut();
  }
}

}  // namespace

void UseStandardOutput() {
  g_destination.descriptor = STDOUT_FILENO;
}

void OpenResultFile(const char* program_path) {
  static char path[kResultPathCapacity];
  if (!ResultFilePath(program_path, path, sizeof path)) RaiseIoError(errno);
  // The run holds only the caller's rights here (see port/privilege.h): the caller
  // chooses the path, and may place the file only where the caller may write.
  int descriptor = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (descriptor == -1) RaiseIoError(errno);
  g_destination.descriptor = descriptor;
  g_destination.is_result_file = true;
}

void WriteInteger(int32_t value) {
  char text[kFormatIntegerCapacity];
  WriteBytes(text, FormatInteger(value, text));
}

void WriteText(const char* text) { WriteBytes(text, std::strlen(text)); }

void WriteReal(double value) {
  char text[kFormatRealCapacity];
  WriteBytes(text, FormatReal(value, 10, 5, text));
}

void EndLine() {
  WriteBytes(&kLineEnd, 1);
  if (!g_destination.is_result_file) WriteOut();
}

void TestIoStatus() {
  if (g_io_status == 0) return;
  int code = g_io_status;
  g_io_status = 0;
  RaiseIoError(code);
}

void CloseResultFile() {
  // A line cut by a failed write would pass for a number with a caller that reads
  // only the file: the file is emptied again (best effort) before the run ends. A
  // file-size limit's SIGXFSZ waits until then, and ends the run after that if its
  // disposition does.
  sigset_t file_size, previous;
  sigemptyset(&file_size);
  sigaddset(&file_size, SIGXFSZ);
  sigprocmask(SIG_BLOCK, &file_size, &previous);
  const bool written = WriteOut();
  if (!written) kernel::FTruncate(g_destination.descriptor, 0);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (!written) TestIoStatus();  // the descriptor stays open after a failed write-out
  if (close(g_destination.descriptor) == -1) RaiseIoError(errno);
}

void EndOfProgram() {
  if (g_destination.is_result_file || !g_destination.opened) return;
  int saved = g_io_status;
  WriteOut();
  g_io_status = saved;  // nothing of the end processing is reported
}

}  // namespace kdr
