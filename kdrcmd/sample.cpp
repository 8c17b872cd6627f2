#include "kdrcmd/sample.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "failure/failure.h"
#include "kdrcmd/sample_records.h"
#include "kdrcmd/sample_view.h"
#include "kdrcmd/scan_loop.h"
#include "kdrcmd/text_buffer.h"
#include "kdrcmd/usage.h"
#include "number/numeric.h"
#include "port/port.h"

namespace kdr {
namespace {

constexpr double kDefaultRate = 10.0;
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr int64_t kProgressEvery = kNanosecondsPerSecond / 4;

struct Options {
  ScanPlan plan;
  const char* rate_text;
  const char* file;  // null: standard output
  RecordFormat format;
  bool format_given;
  bool view;  // the live view instead of records
  const char* first_channel;
};

// ---- the command line --------------------------------------------------------

// A positive real with a full stop, at most `limit`.
double PositiveReal(const char* option, const char* text, double limit) {
  long double value;
  double stored;
  if (!ParseReal(text, '.', &value) || !StoreAsDouble(value, &stored) || !(stored > 0) || !(stored <= limit))
    UsageError(option, text);
  return stored;
}

uint64_t Count(const char* text) {
  uint64_t value = 0;
  const char* p = text;
  while (*p >= '0' && *p <= '9' && value < 1'000'000'000'000'000ULL) value = value * 10 + static_cast<uint64_t>(*p++ - '0');
  if (p == text || *p != '\0' || value == 0) UsageError("-n takes a whole number of scans above 0, not", text);
  return value;
}

// The next word, the value of the option before it.
const char* Operand(int argc, char** argv, int* i) {
  if (*i + 1 >= argc) UsageError("a value is needed after", argv[*i]);
  return argv[++*i];
}

// The value of a short option: joined to it (-n2) or the next word (-n 2).
const char* ShortOperand(int argc, char** argv, int* i) {
  return argv[*i][2] != '\0' ? argv[*i] + 2 : Operand(argc, argv, i);
}

// The short options that take a value: -r, -n, -t, -o, alone or with it joined.
bool IsShortOption(const char* word, char letter) { return word[0] == '-' && word[1] == letter; }

RecordFormat FormatNamed(const char* name) {
  if (std::strcmp(name, "csv") == 0) return RecordFormat::Csv;
  if (std::strcmp(name, "jsonl") == 0) return RecordFormat::Jsonl;
  UsageError("--format takes csv or jsonl, not", name);
}

// Rates from one scan in some eleven days up: slower ones would make periods
// beyond what the scan loop's clock arithmetic holds. The top is the board's
// (RefuseUnreachableRate).
constexpr double kSlowestRate = 1e-6;

double Rate(const char* text) {
  long double value;
  double stored;
  if (!ParseReal(text, '.', &value) || !StoreAsDouble(value, &stored) || !(stored > 0))
    UsageError("-r takes a rate in scans a second above 0, not", text);
  if (!(stored >= kSlowestRate)) UsageError("-r takes a rate of at least 0.000001 scans a second, not", text);
  return stored;
}

Options g_options;

// Into g_options: a run has one command line.
void ReadOptions(int argc, char** argv) {
  Options& options = g_options;
  options.plan.rate = kDefaultRate;
  options.format = RecordFormat::Csv;
  bool count_given = false, duration_given = false, options_end = false;
  constexpr double kLongest = 1e9;  // seconds: some thirty years
  for (int i = 0; i < argc; ++i) {
    const char* word = argv[i];
    if (options_end || word[0] != '-' || word[1] == '\0') {
      AddChannels(word, &options.plan.channels);
      if (options.first_channel == nullptr) options.first_channel = word;
    } else if (std::strcmp(word, "--") == 0) {
      options_end = true;
    } else if (IsHelp(word)) {
      ShowHelp();
    } else if (IsShortOption(word, 'r')) {
      options.rate_text = ShortOperand(argc, argv, &i);
      options.plan.rate = Rate(options.rate_text);
    } else if (IsShortOption(word, 'n')) {
      options.plan.count = Count(ShortOperand(argc, argv, &i));
      count_given = true;
    } else if (IsShortOption(word, 't')) {
      const char* text = ShortOperand(argc, argv, &i);
      const double seconds = PositiveReal("-t takes a duration in seconds above 0, not", text, kLongest);
      options.plan.duration_ns = static_cast<int64_t>(seconds * kNanosecondsPerSecond);
      if (options.plan.duration_ns == 0) UsageError("-t takes a duration in seconds above 0, not", text);
      duration_given = true;
    } else if (IsShortOption(word, 'o')) {
      options.file = ShortOperand(argc, argv, &i);
    } else if (std::strcmp(word, "--format") == 0) {
      options.format = FormatNamed(Operand(argc, argv, &i));
      options.format_given = true;
    } else if (std::strncmp(word, "--format=", 9) == 0) {
      options.format = FormatNamed(word + 9);
      options.format_given = true;
    } else if (std::strcmp(word, "--view") == 0) {
      options.view = true;
    } else {
      UsageError("unknown option", word);
    }
    if (count_given && duration_given) UsageError("-n and -t exclude each other; the second is", word);
  }
  if (options.view) {
    // The view shows every input and writes no record.
    if (options.plan.channels.count != 0) UsageError("--view shows every channel; no channel list, not", options.first_channel);
    if (options.file != nullptr) UsageError("--view writes no records: no -o, not", options.file);
    if (options.format_given) UsageError("--view writes no records: no --format, not", "--format");
    PlanView(&options.plan.channels);
  }
  if (options.plan.channels.count == 0) UsageError("no channel to sample after", argc > 0 ? argv[argc - 1] : "sample");
}

// A rate the board cannot reach is refused before anything is touched.
void RefuseUnreachableRate(const Options& options) {
  const double highest = HighestRate(options.plan.channels);
  if (options.plan.rate <= highest) return;
  char text[kFormatRealCapacity];
  // Rounded down to a tenth, so that the rate shown is one the board reaches.
  text[FormatReal(static_cast<double>(static_cast<int64_t>(highest * 10)) / 10, 0, 1, text)] = '\0';
  Complain("-r ", options.rate_text, ": too fast for these channels; the board reaches at most ", text, " Hz");
  _exit(kUsageStatus);
}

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

// An output in non-blocking mode that is full for now (a pipe whose reader set it
// so): the run waits until it takes more, as a blocking one would.
void WaitUntilWritable() {
  pollfd wanted{g_output.descriptor, POLLOUT, 0};
  while (poll(&wanted, 1, -1) == -1 && errno == EINTR) {
  }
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
        WaitUntilWritable();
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

// The device kept open for the run, and every right given up, before the first
// scan; where it cannot be opened, the run ends with the open's failure and a line
// that says where to look.
void OpenTheBoard() {
  const int error = KeepPortDeviceOpen();
  if (error == 0) return;
  ArmPortDeviceHint(error);
  RaiseIoError(error);
}

}  // namespace

void RunSample(int argc, char** argv) {
  ReadOptions(argc, argv);
  Options& options = g_options;
  if (options.rate_text == nullptr) options.rate_text = "10";
  RefuseUnreachableRate(options);
  // A file-size limit is a failure to write, not a death.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);

  if (options.view) {
    // Refused before the board is touched, as every usage error.
    if (isatty(STDOUT_FILENO) != 1) {
      Complain("--view draws on a terminal, and standard output is not one (kdr --help tells more)");
      _exit(kUsageStatus);
    }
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
  const ScanTotals totals = RunScans(options.plan, WriteRecord);
  if (g_output.progress) ShowProgress(totals.elapsed_ns, true);
  Summary(totals, options.plan.rate);
  _exit(0);
}

}  // namespace kdr
