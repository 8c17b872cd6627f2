#include "kdrcmd/sample.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "failure/failure.h"
#include "kdrcmd/sample_options.h"
#include "kdrcmd/sample_records.h"
#include "kdrcmd/sample_view.h"
#include "kdrcmd/scan_loop.h"
#include "kdrcmd/text_buffer.h"
#include "kdrcmd/usage.h"
#include "kdrcmd/waiting.h"
#include "number/numeric.h"
#include "port/port.h"

namespace kdr {
namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr int64_t kProgressEvery = kNanosecondsPerSecond / 4;

// ---- the records ---------------------------------------------------------------

struct Output {
  int descriptor;
  const char* name;
  bool regular;    // a file that a cut record can be taken back from
  off_t floor;     // where this run's bytes begin: what lies before is never cut
  bool progress;   // a line on the terminal
  int64_t next_progress;
  RecordFormat format;
  const ChannelList* channels;
  double rate;
  ScanTotals seen;
};

Output g_output;

void Summary(const ScanTotals& totals, double rate);
void ShowProgress(int64_t elapsed_ns, bool last);

// A real with up to `decimals` decimals and no padding, trailing zeros dropped.
size_t ShortReal(double value, int decimals, char* out) {
  size_t length = FormatReal(value, 0, decimals, out);
  while (decimals > 0 && out[length - 1] == '0') --length;
  if (out[length - 1] == '.') --length;
  return length;
}

[[noreturn]] void EndOnWriteFailure(int error) {
  Complain("sample: cannot write ", g_output.name, ": ", std::strerror(error));
  if (g_output.progress) ShowProgress(g_output.seen.elapsed_ns, true);
  Summary(g_output.seen, g_output.rate);
  _exit(1);
}

// The `cut` bytes of a record that the file took before it refused the rest,
// removed where they are the file's last bytes and this run's own: a log appended
// to, or a descriptor shared with others, keeps every byte it held before. Best
// effort: the failure is reported either way.
void TakeBack(size_t cut) {
  const off_t end = lseek(g_output.descriptor, 0, SEEK_CUR);
  struct stat status;
  if (end == -1 || fstat(g_output.descriptor, &status) != 0 || status.st_size != end) return;
  const off_t record_start = end - static_cast<off_t>(cut);
  if (record_start < g_output.floor || ftruncate(g_output.descriptor, record_start) != 0) return;
}

// Where this run's bytes begin in a regular file: its end for a descriptor in
// append mode (each write goes there, whatever the offset says), else the offset.
// False where neither can be known, and no record is then taken back.
bool FindFloor(int descriptor, off_t* floor) {
  const int flags = fcntl(descriptor, F_GETFL);
  struct stat status;
  if (flags == -1 || fstat(descriptor, &status) != 0) return false;
  *floor = (flags & O_APPEND) != 0 ? status.st_size : lseek(descriptor, 0, SEEK_CUR);
  return *floor != -1;
}

// A record goes out whole or not at all: what a full disk or a file-size limit cut
// of it is taken back, so the file holds whole records only.
void WriteWhole(const char* bytes, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t written = write(g_output.descriptor, bytes + done, count - done);
    if (written == -1) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        WaitUntilReady(g_output.descriptor, POLLOUT);  // a reader set it non-blocking
        continue;
      }
      const int error = errno;
      if (done > 0 && g_output.regular) TakeBack(done);
      EndOnWriteFailure(error);
    }
    done += static_cast<size_t>(written);
  }
}

// A line for standard error, written with one call.
struct Line : TextBuffer<256> {
  void Send() {
    ssize_t ignored = write(STDERR_FILENO, bytes, length);
    (void)ignored;
  }
};

// On the terminal, rewritten in place: scans, elapsed time, missed.
void ShowProgress(int64_t elapsed_ns, bool last) {
  Line line{};
  char seconds[24];
  line.Add("\rkdr sample: ");
  line.AddCount(g_output.seen.scans);
  line.Add(" scans, ");
  line.Add(seconds, FormatSeconds(elapsed_ns, 1, seconds));
  line.Add(" s, ");
  line.AddCount(g_output.seen.missed);
  line.Add(" missed\033[K");
  if (last) line.Add("\r\033[K");
  line.Send();
}

// The header goes out with the first record, once the board has answered.
void WriteRecord(const Scan& scan, int64_t elapsed_ns) {
  static char record[kRecordCapacity];
  if (g_output.seen.scans == 0) WriteWhole(record, FormatHeader(g_output.format, *g_output.channels, record));
  WriteWhole(record, FormatRecord(g_output.format, *g_output.channels, scan, record));
  ++g_output.seen.scans;
  g_output.seen.missed += scan.missed;
  g_output.seen.elapsed_ns = elapsed_ns;
  if (g_output.progress && elapsed_ns >= g_output.next_progress) {
    ShowProgress(elapsed_ns, false);
    g_output.next_progress = elapsed_ns + kProgressEvery;
  }
}

// kdr sample: 500 scans in 5.00 s, 100 Hz asked, 99.99 Hz reached, 0 missed
void Summary(const ScanTotals& totals, double rate) {
  Line line{};
  char text[kFormatRealCapacity];
  line.Add("kdr sample: ");
  line.AddCount(totals.scans);
  line.Add(" scans in ");
  line.Add(text, FormatSeconds(totals.elapsed_ns, 2, text));
  line.Add(" s, ");
  line.Add(text, ShortReal(rate, 6, text));
  line.Add(" Hz asked, ");
  const double seconds = static_cast<double>(totals.elapsed_ns) / kNanosecondsPerSecond;
  line.Add(text, FormatReal(seconds > 0 ? static_cast<double>(totals.scans) / seconds : 0, 0, 2, text));
  line.Add(" Hz reached, ");
  line.AddCount(totals.missed);
  line.Add(" missed\n");
  line.Send();
}

// --end-with-input: the run also ends after the scan in hand when standard input
// ends or brings something to read. A program that starts kdr sample keeps the
// other end of a pipe, and the run ends with it, however it dies: a death signal
// set for the parent would not survive the exec of a privileged program, and
// would fire when the starting thread ends. The kernel reports the pipe's change
// with SIGTERM (O_ASYNC, F_SETSIG), the run's own stop, blocked until the loop
// waits for its next scan so that no scan is cut short.
void EndWithInput() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int flags = fcntl(STDIN_FILENO, F_GETFL);
  if (flags == -1 || fcntl(STDIN_FILENO, F_SETOWN, getpid()) == -1 || fcntl(STDIN_FILENO, F_SETSIG, SIGTERM) == -1 ||
      fcntl(STDIN_FILENO, F_SETFL, flags | O_ASYNC) == -1) {
    Complain("sample: --end-with-input: standard input: ", std::strerror(errno));
    _exit(1);
  }
  // Ended or written to before the signal was armed.
  pollfd input{STDIN_FILENO, POLLIN, 0};
  if (poll(&input, 1, 0) == 1) StopScans();
}


// The device kept open for the run, and every right given up, before the first
// scan; where it cannot be opened, the run ends with the open's failure and a line
// that says where to look.
void OpenTheBoard() {
  const int error = KeepPortDeviceOpen();
  if (error == 0) return;
  ArmPortDeviceHint(error);
  RaiseIoError(error);
}

SampleOptions g_options;  // a run has one command line

}  // namespace

void RunSample(int argc, char** argv) {
  SampleOptions& options = g_options;
  ReadSampleOptions(argc, argv, &options);
  // A file-size limit is a failure to write, not a death.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);

  if (options.view) {
    OpenTheBoard();
    const ScanTotals totals = RunView(options.plan);
    Summary(totals, options.plan.rate);
    _exit(0);
  }

  g_output.descriptor = STDOUT_FILENO;
  g_output.name = "standard output";
  if (options.file != nullptr) {
    // With the caller's rights alone, as every step but the port device's open.
    g_output.descriptor = open(options.file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (g_output.descriptor == -1) {
      Complain("sample: cannot open ", options.file, ": ", std::strerror(errno));
      _exit(1);
    }
    g_output.name = options.file;
    g_output.progress = isatty(STDERR_FILENO) == 1;
  }
  struct stat status;
  g_output.regular = fstat(g_output.descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
                     FindFloor(g_output.descriptor, &g_output.floor);
  g_output.format = options.format;
  g_output.channels = &options.plan.channels;
  g_output.rate = options.plan.rate;

  OpenTheBoard();
  if (options.end_with_input) EndWithInput();
  const ScanTotals totals = RunScans(options.plan, WriteRecord);
  if (g_output.progress) ShowProgress(totals.elapsed_ns, true);
  Summary(totals, options.plan.rate);
  _exit(0);
}

}  // namespace kdr
