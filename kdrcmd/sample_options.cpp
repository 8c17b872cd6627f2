#include "kdrcmd/sample_options.h"

#include <cstdint>
#include <cstring>
#include <unistd.h>

#include "kdrcmd/sample_view.h"
#include "kdrcmd/usage.h"
#include "number/numeric.h"

namespace kdr {
namespace {

constexpr double kDefaultRate = 10.0;
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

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

// A rate the board cannot reach is refused before anything is touched.
void RefuseUnreachableRate(const SampleOptions& options) {
  const double highest = HighestRate(options.plan.channels);
  if (options.plan.rate <= highest) return;
  char text[kFormatRealCapacity];
  // Rounded down to a tenth, so that the rate shown is one the board reaches.
  text[FormatReal(static_cast<double>(static_cast<int64_t>(highest * 10)) / 10, 0, 1, text)] = '\0';
  Complain("-r ", options.rate_text, ": too fast for these channels; the board reaches at most ", text, " Hz");
  _exit(kUsageStatus);
}

}  // namespace

void ReadSampleOptions(int argc, char** argv, SampleOptions* out) {
  SampleOptions& options = *out;
  options.plan.rate = kDefaultRate;
  options.rate_text = "10";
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
    } else if (std::strcmp(word, "--end-with-input") == 0) {
      options.end_with_input = true;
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
    if (options.end_with_input) UsageError("--view reads its keys on standard input: no", "--end-with-input");
    PlanView(&options.plan.channels);
  }
  if (options.plan.channels.count == 0) UsageError("no channel to sample after", argc > 0 ? argv[argc - 1] : "sample");
  RefuseUnreachableRate(options);
  if (options.view && isatty(STDOUT_FILENO) != 1) {
    Complain("--view draws on a terminal, and standard output is not one (kdr --help tells more)");
    _exit(kUsageStatus);
  }
}


}  // namespace kdr
