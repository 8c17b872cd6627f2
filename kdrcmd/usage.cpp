#include "kdrcmd/usage.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kdr {
namespace {

constexpr char kHelp[] =
    "Usage: kdr session\n"
    "       kdr sample [-r HZ] [-n COUNT | -t SECONDS] [-o FILE] [--format csv|jsonl]\n"
    "                  [--end-with-input] CHANNELS\n"
    "       kdr sample --view [-r HZ] [-n COUNT | -t SECONDS]\n"
    "       kdr --help | --version, kdr session --help, kdr sample --help\n"
    "Many operations of the KDR board in one process, as kdrio makes them one a run.\n"
    "\n"
    "  session   reads kdrio commands on standard input, one a line (numbers with a\n"
    "            full stop), and answers each at once with one line on standard\n"
    "            output: ok TEXT, invalid TEXT, unknown NAME, fail CLASS CODE MESSAGE\n"
    "            or error TEXT\n"
    "  sample    reads CHANNELS at a set rate and writes one record a scan\n"
    "\n"
    "Channels: ead0-ead7 (analog inputs in volts), ea0-ea7 (raw), eb0-eb15 (digital\n"
    "inputs), sb0-sb15 (digital outputs); a list takes commas, a range a hyphen:\n"
    "ead0-3,eb0-15.\n"
    "\n"
    "Options of sample:\n"
    "  -r HZ             scans a second (default 10)\n"
    "  -n COUNT          stop after COUNT scans\n"
    "  -t SECONDS        stop after SECONDS\n"
    "  -o FILE           write the records into FILE (default: standard output)\n"
    "  --format FORMAT   csv (the default, with a header line) or jsonl\n"
    "  --end-with-input  also stop when standard input ends or has a line to read\n"
    "  --view            every input and output live on the terminal instead of\n"
    "                    records, redrawn at the rate; q quits\n"
    "SIGINT or SIGTERM ends a sample after its current record.\n"
    "\n"
    "See kdr(1).\n";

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

// One writev of the pieces as they are, however long a word the caller gave: no
// buffer to cut them.
void WriteLine(iovec* pieces, int count) {
  for (;;) {
    const ssize_t written = writev(STDERR_FILENO, pieces, count);
    if (written != -1 || errno != EINTR) return;
  }
}

iovec Piece(const char* text, size_t length) { return {const_cast<char*>(text), length}; }
iovec Piece(const char* text) { return Piece(text, std::strlen(text)); }

}  // namespace

void Complain(const char* first, const char* second, const char* third, const char* fourth, const char* fifth) {
  iovec pieces[] = {Piece("kdr: "), Piece(first), Piece(second), Piece(third), Piece(fourth), Piece(fifth), Piece("\n")};
  WriteLine(pieces, 7);
}

void ComplainQuoting(const char* before, const char* word, size_t length, const char* after) {
  iovec pieces[] = {Piece("kdr: "), Piece(before), Piece("'"), Piece(word, length), Piece("'"), Piece(after), Piece("\n")};
  WriteLine(pieces, 7);
}

void UsageError(const char* what, const char* word) {
  Complain(what, " '", word, "' (kdr --help tells more)");
  _exit(kUsageStatus);
}

void ShowHelp() {
  size_t done = 0;
  const size_t length = sizeof kHelp - 1;
  while (done < length) {
    const ssize_t written = write(STDOUT_FILENO, kHelp + done, length - done);
    if (written == -1 && errno == EINTR) continue;
    if (written <= 0) _exit(1);
    done += static_cast<size_t>(written);
  }
  _exit(0);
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
