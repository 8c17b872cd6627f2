// kdr sample on the simulated board: values that follow a wave at the records'
// times, a rate the board cannot reach refused before anything is touched, missed
// scans counted where a scan was slow, and files that hold whole records only,
// after an interrupt, a file-size limit or a reader that went away, and the end of
// standard input as a caller's way to end a run.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <regex.h>

#include "blackbox/kdr_fixture.h"

namespace kdrtest {
namespace {

// Whether `text` matches the extended regular expression `pattern` whole; the
// C library's matcher, whose groups land in `groups` when given.
bool MatchesWhole(const std::string& text, const std::string& pattern, std::vector<std::string>* groups = nullptr) {
  regex_t compiled;
  if (regcomp(&compiled, ("^" + pattern + "$").c_str(), REG_EXTENDED) != 0) return false;
  regmatch_t found[4];
  const bool matched = regexec(&compiled, text.c_str(), 4, found, 0) == 0;
  regfree(&compiled);
  if (matched && groups) {
    groups->clear();
    for (const regmatch_t& group : found)
      groups->push_back(group.rm_so < 0 ? std::string() : text.substr(group.rm_so, group.rm_eo - group.rm_so));
  }
  return matched;
}

// A CSV file of header and whole records of `columns` values after the four
// fields, numbered from 0; the records' count.
::testing::AssertionResult WholeRecords(const std::string& text, const std::string& header, size_t columns,
                                        size_t* count) {
  if (text.rfind(header + "\n", 0) != 0) return ::testing::AssertionFailure() << "no header: " << Escape(text);
  if (text.back() != '\n') return ::testing::AssertionFailure() << "the last record is cut: " << Escape(text);
  const Trace lines = SplitLines(text.substr(header.size() + 1, text.size() - header.size() - 2));
  const std::string record = "[0-9]+,[0-9]+\\.[0-9]{6},[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z,"
                             "[0-9]+(,[0-9.]+){" + std::to_string(columns) + "}";
  *count = 0;
  if (text.size() == header.size() + 1) return ::testing::AssertionSuccess();
  for (const std::string& line : lines) {
    if (!MatchesWhole(line, record)) return ::testing::AssertionFailure() << "not a whole record: " << line;
    if (Fields(line)[0] != std::to_string(*count)) return ::testing::AssertionFailure() << "out of order: " << line;
    ++*count;
  }
  return ::testing::AssertionSuccess();
}

// The summary line; its scans and missed counts.
::testing::AssertionResult SummaryOf(const std::string& err, uint64_t* scans, uint64_t* missed) {
  std::vector<std::string> m;
  const std::string summary = "(.*\n)?kdr sample: ([0-9]+) scans in [0-9]+\\.[0-9]{2} s, [0-9.]+ Hz asked, "
                              "[0-9]+\\.[0-9]{2} Hz reached, ([0-9]+) missed\n";
  if (!MatchesWhole(err, summary, &m)) return ::testing::AssertionFailure() << "no summary: " << Escape(err);
  *scans = std::stoull(m[2]);
  *missed = std::stoull(m[3]);
  return ::testing::AssertionSuccess();
}

int64_t WallNanoseconds(const std::string& iso) {
  tm utc{};
  strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%S", &utc);
  return static_cast<int64_t>(timegm(&utc)) * 1'000'000'000 + std::stoll(iso.substr(20, 6)) * 1000;
}

class KdrSample : public KdrTest {};

// A sine on input 0 of a live board, whose start the state file keeps: every
// record's raw value is the wave at its time since that start.
TEST_F(KdrSample, ValuesFollowTheWaveAtTheRecordsTimes) {
  const std::string state = tmp_ / "board.state";
  const RunResult r = RunProgram(Kdr({"sample", "-r", "50", "-n", "40", "ea0,ead1"},
                                     "ea 0 = sine 100 128 2\nea 1 = 128\n", state));
  EXPECT_STATUS(r, 0);
  size_t count = 0;
  ASSERT_TRUE(WholeRecords(r.out, "seq,monotonic,time,missed,ea0,ead1", 2, &count));
  EXPECT_EQ(count, 40u);
  const std::string board = ReadFile(state).value_or("");
  ASSERT_GE(board.size(), 40u);
  int64_t start;
  std::memcpy(&start, board.data() + 32, sizeof start);
  int off = 0;
  const Trace lines = SplitLines(r.out);
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> f = Fields(lines[i]);
    const double t = static_cast<double>(WallNanoseconds(f[2]) - start) / 1e9;
    const double expected = 128 + 100 * std::sin(2 * M_PI * t / 2);
    // The input is read shortly after the scan's start: 3 bytes are some 10 ms of
    // the wave's steepest slope.
    if (std::fabs(std::stod(f[4]) - expected) > 3) ++off;
    EXPECT_EQ(f[5], "1.23482");
  }
  EXPECT_EQ(off, 0) << r.out;
  uint64_t scans, missed;
  ASSERT_TRUE(SummaryOf(r.err, &scans, &missed));
  EXPECT_EQ(scans, 40u);
  EXPECT_EQ(r.err.find("kdr sample: 40 scans in 0.80 s, 50 Hz asked, "), 0u) << r.err;
}

TEST_F(KdrSample, JsonLinesHoldTheSameRecords) {
  const RunResult r = RunProgram(Kdr({"sample", "-n", "2", "-r", "100", "--format", "jsonl", "EAD3,eb0,Sb15"},
                                     "ea 3 = 255\neb 0 = on\nsb 15 = on\n"));
  EXPECT_STATUS(r, 0);
  const std::string record(
      "\\{\"seq\":[01],\"monotonic\":[0-9]+\\.[0-9]{6},\"time\":\"[-0-9T:.]{26}Z\",\"missed\":0,"
      "\"values\":\\{\"ead3\":2\\.46000,\"eb0\":1,\"sb15\":1\\}\\}");
  const Trace lines = SplitLines(r.out.substr(0, r.out.size() - 1));
  ASSERT_EQ(lines.size(), 2u) << r.out;
  for (const std::string& line : lines) EXPECT_TRUE(MatchesWhole(line, record)) << line;
}

std::string NoSuchChannel(const std::string& word) {
  return "kdr: no such channel '" + word +
         "': the channels are ead0-ead7, ea0-ea7, eb0-eb15 and sb0-sb15 (kdr --help tells more)\n";
}

// Usage errors, the unreachable rate among them: one line naming the word, status
// 2, and the board never touched.
TEST_F(KdrSample, BadInputIsRefusedBeforeTheBoardIsTouched) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-r", "1000", "ead0-7"}, "kdr: -r 1000: too fast for these channels; the board reaches at most 121.8 Hz\n"},
      {{"-r", "975", "ead0"}, "kdr: -r 975: too fast for these channels; the board reaches at most 974.6 Hz\n"},
      {{"-r", "974", "ead0"}, ""},
      {{"ead8"}, NoSuchChannel("ead8")},
      {{"eb0-16"}, NoSuchChannel("eb0-16")},
      {{"sa0"}, NoSuchChannel("sa0")},
      {{"eb0,eb2-4,eb3"}, "kdr: a channel given twice in 'eb3' (kdr --help tells more)\n"},
      {{"ead0,EAD0"}, "kdr: a channel given twice in 'EAD0' (kdr --help tells more)\n"},
      {{"-r", "0", "eb0"}, "kdr: -r takes a rate in scans a second above 0, not '0' (kdr --help tells more)\n"},
      {{"-r", "1,5", "eb0"}, "kdr: -r takes a rate in scans a second above 0, not '1,5' (kdr --help tells more)\n"},
      {{"-n", "3", "-t", "1", "eb0"}, "kdr: -n and -t exclude each other; the second is '-t' (kdr --help tells more)\n"},
      {{"--format", "xml", "eb0"}, "kdr: --format takes csv or jsonl, not 'xml' (kdr --help tells more)\n"},
      {{"--rate", "eb0"}, "kdr: unknown option '--rate' (kdr --help tells more)\n"},
      {{"-r"}, "kdr: a value is needed after '-r' (kdr --help tells more)\n"},
      {{"-n", "5"}, "kdr: no channel to sample after '5' (kdr --help tells more)\n"},
      {{"eb5-3"}, NoSuchChannel("eb5-3")},
      {{"-n", "0", "eb0"}, "kdr: -n takes a whole number of scans above 0, not '0' (kdr --help tells more)\n"},
      {{"-n0", "eb0"}, "kdr: -n takes a whole number of scans above 0, not '0' (kdr --help tells more)\n"},
      // Slower than one scan in some eleven days: the periods would not fit the clock.
      {{"-r", "0.0000000001", "eb0"},
       "kdr: -r takes a rate of at least 0.000001 scans a second, not '0.0000000001' (kdr --help tells more)\n"},
      {{"-r", "0.000001", "eb0"}, ""},
      {{"-r1e300", "eb0"}, "kdr: -r 1e300: too fast for these channels; the board reaches at most 500000.0 Hz\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"sample"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.message.empty()) args.insert(args.end(), {"-n", "1"});
    SCOPED_TRACE(Shown(args));
    const RunResult r = RunProgram(Kdr(args, ""));
    if (c.message.empty()) {
      EXPECT_STATUS(r, 0);
      continue;
    }
    EXPECT_TRUE(BytesAre(r.err, c.message));
    EXPECT_OUTPUT(r, "");
    EXPECT_STATUS(r, 2);
    EXPECT_TRUE(r.trace.empty()) << Lines(r.trace);
  }
}

// The 10th read is held 300 ms: the scan that makes it misses some fifteen periods
// of 20 ms, which the next record and the summary say.
TEST_F(KdrSample, ASlowScanReportsItsMissedScans) {
  const RunResult r = RunProgram(Kdr({"sample", "-r", "50", "-n", "20", "eb0"}, "hold read 10 300\n"));
  EXPECT_STATUS(r, 0);
  size_t count = 0;
  ASSERT_TRUE(WholeRecords(r.out, "seq,monotonic,time,missed,eb0", 1, &count));
  EXPECT_EQ(count, 20u);
  uint64_t in_records = 0;
  const Trace lines = SplitLines(r.out);
  for (size_t i = 1; i < lines.size(); ++i) {
    const uint64_t missed = std::stoull(Fields(lines[i])[3]);
    in_records += missed;
    if (i == 11) {
      EXPECT_GE(missed, 13u) << lines[i];
    } else {
      EXPECT_LE(missed, 1u) << lines[i];
    }
  }
  uint64_t scans, missed;
  ASSERT_TRUE(SummaryOf(r.err, &scans, &missed));
  EXPECT_EQ(scans, 20u);
  EXPECT_EQ(missed, in_records);
}

TEST_F(KdrSample, AnInterruptEndsTheRunAfterItsRecordWithTheFileWhole) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    const std::string file = tmp_ / "records.csv";
    RunOptions o = Kdr({"sample", "-r", "200", "-o", file, "ead0,eb1"}, "ea 0 = sine 100 128 0.3\n");
    o.send.signal = signal;
    o.send.after_ms = 400;
    const RunResult r = RunProgram(o);
    EXPECT_STATUS(r, 0);
    EXPECT_OUTPUT(r, "");
    size_t count = 0;
    EXPECT_TRUE(WholeRecords(ReadFile(file).value_or(""), "seq,monotonic,time,missed,ead0,eb1", 2, &count));
    EXPECT_GT(count, 10u);
    uint64_t scans, missed;
    ASSERT_TRUE(SummaryOf(r.err, &scans, &missed));
    EXPECT_EQ(scans, count);
  }
}

// A file-size limit cuts a record: what was cut is taken back, the records
// before stay whole, and the run ends with status 1 and a clear message.
TEST_F(KdrSample, AFullFileEndsWithStatusOneAndWholeRecords) {
  const std::string file = tmp_ / "records.csv";
  RunOptions o = Kdr({"sample", "-r", "500", "-n", "100", "-o", file, "eb0-3"}, "");
  o.file_size_limit = 300;
  const RunResult r = RunProgram(o);
  EXPECT_STATUS(r, 1);
  const std::string text = ReadFile(file).value_or("");
  EXPECT_LE(text.size(), 300u);
  size_t count = 0;
  EXPECT_TRUE(WholeRecords(text, "seq,monotonic,time,missed,eb0,eb1,eb2,eb3", 4, &count));
  EXPECT_GT(count, 0u);
  EXPECT_EQ(r.err.rfind("kdr: sample: cannot write " + file + ": File too large\n", 0), 0u) << r.err;
  uint64_t scans, missed;
  ASSERT_TRUE(SummaryOf(r.err, &scans, &missed));
  EXPECT_EQ(scans, count);
}

TEST_F(KdrSample, AReaderThatGoesAwayEndsTheRunWithStatusOne) {
  RunOptions o = Kdr({}, "");
  o.program = "/bin/sh";
  o.argv = {"sh", "-c", "{ \"$0\" sample -r 200 eb0; echo \"status $?\" >&2; } | head -n 3 >/dev/null",
            bin_ + "/kdr"};
  const RunResult r = RunProgram(o);
  EXPECT_STATUS(r, 0);
  EXPECT_EQ(r.err.rfind("kdr: sample: cannot write standard output: Broken pipe\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\nstatus 1\n"), std::string::npos) << r.err;
}

// --end-with-input: the end of standard input ends the run after its scan, while it
// waits for the next scan too, and an input already at its end before the first.
TEST_F(KdrSample, TheEndOfStandardInputEndsTheRunWithEndWithInput) {
  // Scans 2 s apart; the pipe's writer ends after 0.5 s, during the wait for the second.
  RunOptions o = Kdr({}, "");
  o.program = "/bin/sh";
  o.argv = {"sh", "-c", "sleep 0.5 | \"$0\" sample -r 0.5 --end-with-input eb0", bin_ + "/kdr"};
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = RunProgram(o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_STATUS(r, 0);
  EXPECT_EQ(SplitLines(r.out).size(), 2u) << r.out;  // the header and one record
  uint64_t scans, missed;
  ASSERT_TRUE(SummaryOf(r.err, &scans, &missed));
  EXPECT_EQ(scans, 1u);

  const RunResult ended = RunProgram(Kdr({"sample", "-r", "0.5", "--end-with-input", "eb0"}, ""));  // /dev/null
  EXPECT_STATUS(ended, 0);
  EXPECT_EQ(ended.out, "");  // no scan, so not even the header
  ASSERT_TRUE(SummaryOf(ended.err, &scans, &missed));
  EXPECT_EQ(scans, 0u);

  const RunResult view = RunProgram(Kdr({"sample", "--view", "--end-with-input"}, ""));
  EXPECT_STATUS(view, 2);
  EXPECT_TRUE(view.trace.empty()) << Lines(view.trace);
}

// Ctrl-Z in the middle of a scan: the scan is finished and the board given back
// before the process stops, so that another caller gets it at once; after SIGCONT
// the run goes on to its count.
TEST_F(KdrSample, ASuspendIsTakenBetweenScansWithTheBoardGivenBack) {
  const std::string state = tmp_ / "board.state";
  const StoppedRun stopped = StopInTheMiddle(Kdr({"sample", "-n", "2", "ea1"}, "ea 1 = 7\nhold read 2 1500\n", state), state);
  ASSERT_TRUE(stopped.seen_stopped) << "the sample never stopped";
  ASSERT_FALSE(stopped.trace_while_stopped.empty());
  EXPECT_EQ(stopped.trace_while_stopped.back(), "lock LOCK_UN") << Lines(stopped.trace_while_stopped);
  EXPECT_OUTPUT(stopped.kdrio, "0\n");
  EXPECT_LT(stopped.kdrio_seconds, 1.0) << "kdrio waited for the stopped sample";
  EXPECT_STATUS(stopped.run, 0);
  const std::vector<std::string> records = SplitLines(stopped.run.out);
  ASSERT_EQ(records.size(), 3u) << stopped.run.out;
  EXPECT_EQ(records[1].substr(records[1].rfind(',')), ",7");
}

}  // namespace
}  // namespace kdrtest
