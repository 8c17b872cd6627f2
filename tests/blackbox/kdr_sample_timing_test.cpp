// kdr sample's scans in time: how many a duration gives, the times a record holds,
// the rate the summary gives, the missed count after a slow scan, the board given
// back before the record is written, the device kept open, the progress line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "blackbox/kdr_fixture.h"

namespace kdrtest {
namespace {

// The records of a CSV output, without its header.
Trace Records(const std::string& out) {
  if (out.empty()) return {};
  Trace lines = SplitLines(out.substr(0, out.size() - 1));
  lines.erase(lines.begin());
  return lines;
}

// The rate reached, from the summary line.
double RateReached(const std::string& err) {
  const size_t at = err.find(" Hz asked, ");
  return at == std::string::npos ? -1 : std::stod(err.substr(at + 11));
}

class KdrSampleTiming : public KdrTest {};

// Every period that starts inside the duration is scanned, and no other.
TEST_F(KdrSampleTiming, ADurationInSecondsGivesTheScansOfThePeriodsItStarts) {
  const struct {
    std::string rate, duration;
    size_t scans;
  } cases[] = {
      {"10", "0.25", 3}, {"10", "0.3", 3}, {"10", "0.31", 4}, {"20", "1", 20},
      {"10", "0.01", 1},  // shorter than one period: one scan, and the run ends
      {"0.5", "0.2", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("-r " + c.rate + " -t " + c.duration);
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = RunProgram(Kdr({"sample", "-r", c.rate, "-t", c.duration, "eb0"}, ""));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_STATUS(r, 0);
    EXPECT_EQ(Records(r.out).size(), c.scans) << r.out;
    EXPECT_NE(r.err.find("kdr sample: " + std::to_string(c.scans) + " scans in "), std::string::npos) << r.err;
    EXPECT_LT(seconds, std::stod(c.duration) + 1) << "the run went on past its duration";
  }
}

TEST_F(KdrSampleTiming, BothFormatsAreTakenInBothSpellings) {
  for (const std::vector<std::string>& format :
       std::vector<std::vector<std::string>>{{"--format=csv"}, {"--format", "csv"}, {"--format=jsonl"},
                                            {"--format", "jsonl"}}) {
    SCOPED_TRACE(Shown(format));
    std::vector<std::string> args = {"sample", "-n", "1"};
    args.insert(args.end(), format.begin(), format.end());
    args.push_back("eb0");
    const RunResult r = RunProgram(Kdr(args, ""));
    EXPECT_STATUS(r, 0);
    const bool jsonl = format.back().find("jsonl") != std::string::npos;
    EXPECT_EQ(r.out.rfind(jsonl ? "{\"seq\":0," : "seq,monotonic,time,missed,", 0), 0u) << r.out;
    EXPECT_EQ(SplitLines(r.out.substr(0, r.out.size() - 1)).size(), jsonl ? 1u : 2u) << r.out;
  }
}

// Ten scans at 20 Hz span ten periods, 0.5 s: the summary's rate counts all ten.
TEST_F(KdrSampleTiming, TheSummarysRateCountsEveryScan) {
  const RunResult r = RunProgram(Kdr({"sample", "-r", "20", "-n", "10", "eb0"}, ""));
  EXPECT_STATUS(r, 0);
  EXPECT_NEAR(RateReached(r.err), 20.0, 0.3) << r.err;
}

// The first read of the first scan is held 300 ms: its record still holds the
// scan's start, one period before the next record's; and the scan of the third
// period, which began while the first ran, is not missed, since it starts at once.
TEST_F(KdrSampleTiming, ARecordHoldsTheTimesOfItsScansStart) {
  const RunResult r = RunProgram(Kdr({"sample", "-r", "2", "-n", "3", "eb0"}, "hold read 1 300\n"));
  EXPECT_STATUS(r, 0);
  const Trace records = Records(r.out);
  ASSERT_EQ(records.size(), 3u) << r.out;
  const double first = std::stod(Fields(records[0])[1]), second = std::stod(Fields(records[1])[1]);
  EXPECT_NEAR(second - first, 0.5, 0.05) << r.out;
  for (const std::string& record : records) EXPECT_EQ(Fields(record)[3], "0") << record;
}

// One scan held 300 ms at 50 Hz: the periods that began and ended while it ran
// are missed, some fourteen, and not one more.
TEST_F(KdrSampleTiming, TheMissedCountAfterASlowScanCountsOnlyTheSkippedScans) {
  const RunResult r = RunProgram(Kdr({"sample", "-r", "50", "-n", "15", "eb0"}, "hold read 5 300\n"));
  EXPECT_STATUS(r, 0);
  const Trace records = Records(r.out);
  ASSERT_EQ(records.size(), 15u) << r.out;
  const uint64_t missed = std::stoull(Fields(records[5])[3]);
  EXPECT_GE(missed, 13u) << records[5];
  EXPECT_LE(missed, 15u) << records[5];
  EXPECT_NE(r.err.find(" " + std::to_string(missed) + " missed\n"), std::string::npos) << r.err;
}

// A reader that stops reading: the sample waits in its write with the board given
// back, so a kdrio run beside it takes the board at once.
TEST_F(KdrSampleTiming, ASlowReaderHoldsNobodyOff) {
  const std::string state = tmp_ / "board.state", fifo = tmp_ / "records";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  RunOptions sample = Kdr({"sample", "-r", "2000", "eb0-3"}, "", state);
  sample.out = Stream::kFile;
  sample.out_file = fifo;
  RunResult sampled;
  std::thread run([&] { sampled = RunProgram(sample); });
  const int reader = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the pipe is full by now
  RunOptions o = Command(Program::kKdrio, {"sb", "3", "1"});
  o.board = "";
  o.env.push_back("KDRSIM_STATE=" + state);
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = RunProgram(o);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_OUTPUT(r, "1\n");
    EXPECT_LT(seconds, 0.5);
  }
  close(reader);
  run.join();
  EXPECT_STATUS(sampled, 1);
  EXPECT_NE(sampled.err.find("Broken pipe"), std::string::npos) << sampled.err;
}

// The device and the lock are opened once each, before the first scan; every scan
// then reads at an offset.
TEST_F(KdrSampleTiming, TheDeviceIsOpenedOnceAndKept) {
  const RunResult r = RunProgram(Kdr({"sample", "-r", "100", "-n", "5", "eb0,sb1"}, ""));
  EXPECT_STATUS(r, 0);
  size_t opens = 0, accesses = 0;
  for (const std::string& line : r.trace) {
    if (line.find("open ") != std::string::npos) ++opens;
    if (line.rfind("read ", 0) == 0 || line.find(": read ") != std::string::npos) ++accesses;
    EXPECT_EQ(line.find("close"), std::string::npos) << line;
    EXPECT_EQ(line.find("seek"), std::string::npos) << line;
  }
  EXPECT_EQ(opens, 2u) << Lines(r.trace);
  EXPECT_EQ(accesses, 10u) << Lines(r.trace);
  EXPECT_EQ(r.trace.empty() ? "" : r.trace[0], "open O_RDONLY|O_CLOEXEC");
}

// The progress line goes to standard error where it is a terminal, and only there.
TEST_F(KdrSampleTiming, TheProgressLineFollowsWhetherStandardErrorIsATerminal) {
  const std::string script = R"(
import os, pty, subprocess, sys
terminal, other_end = pty.openpty()
for err in (other_end, subprocess.PIPE):
    run = subprocess.run(sys.argv[1:], stderr=err, stdout=subprocess.DEVNULL, timeout=10)
    if err == other_end:
        shown = os.read(terminal, 65536)
    else:
        shown = run.stderr
    print(run.returncode, b"\rkdr sample: " in shown, b"kdr sample: 12 scans in " in shown)
)";
  RunOptions o = Kdr({}, "");
  o.program = "/usr/bin/python3";
  o.argv = {"python3", "-c", script, bin_ + "/kdr", "sample", "-r", "20", "-n", "12", "-o", tmp_ / "records", "eb0"};
  const RunResult r = RunProgram(o);
  EXPECT_OUTPUT(r, "0 True True\n0 False True\n");
}

}  // namespace
}  // namespace kdrtest
