// Interrupt and quit at random moments. A command is held by the simulated board on
// several steps of its accesses and in its pause, so that a run spends most of its
// time held, and SIGINT or SIGQUIT arrives after a random delay anywhere from the
// start of the program to past its end. Whatever the moment, the run ends in one of
// the ways a caller can rely on, never in another:
//   - normally: status 0, the exact line, nothing on standard error, every access;
//   - interrupted: exactly one report of EControlC or EQuit, then death by that
//     signal (status 1 when the signal was ignored at start-up); the answer is then
//     empty or exactly the line, the accesses made are the first ones of a normal run;
//   - killed by the signal before the program could catch it: nothing written
//     anywhere, no port touched, no result file created.
// Where a random moment falls depends on the load of the machine, so these runs
// cannot promise that any of them lands in a hold; one run more for each hold and
// signal, with that hold made long and the signal sent once the run is in it, does.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <ostream>
#include <random>

#include "blackbox/board_cases.h"
#include "blackbox/random_seed.h"

namespace kdrtest {
namespace {

constexpr int kRunsPerCommand = 40;

struct HeldCommand {
  Program program;
  std::vector<std::string> args;
  std::string board;  // bytes and holds, in ms
  std::string line;   // the answer, without its line feed
};

void PrintTo(const HeldCommand& c, std::ostream* os) {
  *os << NameOf(c.program) << " " << Shown(c.args);
}

const HeldCommand kHeldCommands[] = {
    {Program::kKdrio,
     {"ea", "0"},
     "read 0x301 = 0x11 0x2a\nhold open 1 8\nhold read 1 15\nhold pause 1 20\nhold read 2 10\n"
     "hold close 3 5\n",
     "42"},
    {Program::kKdriof,
     {"ead", "6"},
     "read 0x311 = 0x00 0xff\nhold write 1 12\nhold pause 1 25\nhold seek 3 10\n",
     "   2.46000"},
    {Program::kKdrio,
     {"sb", "9", "1"},
     "port 0x313 = 0x40\nhold read 1 15\nhold open 2 10\nhold write 1 20\n",
     "1"},
    {Program::kKdriof,
     {"stdsa", "1", "200"},
     "hold open 1 20\nhold write 1 10\nhold close 1 15\n",
     "200"},
    {Program::kKdrio,
     {"stdeb", "15"},
     "port 0x314 = 0x80\nhold seek 1 10\nhold read 1 25\nhold close 1 5\n",
     "1"},
    {Program::kKdriof,
     {"sad", "0", "4.5"},
     "hold open 1 15\nhold seek 1 5\nhold write 1 20\n",
     "   4.50000"},
};

struct Tally {
  int normal = 0, not_sent = 0, interrupted = 0, interrupted_after_line = 0, killed_at_start = 0;
};

class RandomSignals : public BoardTest, public ::testing::WithParamInterface<HeldCommand> {
 protected:
  RunOptions Held() const {
    RunOptions o = OnBoard(GetParam().program, GetParam().args, GetParam().board);
    o.env.push_back("LC_ALL=C.utf8");
    o.probe_once = true;
    o.count_writes = true;
    return o;
  }

  // The answer as the caller finds it; nullopt when kdriof left no result file.
  std::optional<std::string> AnswerOf(const RunResult& r) const {
    if (GetParam().program == Program::kKdrio) return r.out;
    EXPECT_TRUE(BytesAre(r.out, "")) << "kdriof's standard output";
    return ReadFile(ResultFile());
  }

  void StartFresh() const {
    if (GetParam().program == Program::kKdriof) std::remove(ResultFile().c_str());
  }

  // Runs the command undisturbed: its trace, holds included, and the shortest of a
  // few run times in ms, the span over which the signal's delay is drawn. Load only
  // ever lengthens a run, so the shortest is the run's own length; the longest would
  // take in a burst of load, and the delays drawn over it then fall mostly after the
  // end of the runs that follow.
  void Calibrate(Trace* trace, int* span_ms) {
    *span_ms = INT_MAX;
    for (int i = 0; i < 4; ++i) {
      StartFresh();
      const auto start = std::chrono::steady_clock::now();
      const RunResult r = RunProgram(Held());
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      ASSERT_TRUE(ExitedWith(r, 0));
      EXPECT_NO_STDERR(r);
      const std::optional<std::string> answer = AnswerOf(r);
      ASSERT_TRUE(answer.has_value()) << "no result file";
      ASSERT_TRUE(BytesAre(*answer, GetParam().line + "\n"));
      if (i == 0) {
        *trace = r.trace;
        ASSERT_NE(Lines(*trace).find("hold "), std::string::npos) << "the board holds nothing";
        continue;  // the first run also probes the program
      }
      EXPECT_EQ(Lines(r.trace), Lines(*trace)) << "two undisturbed runs differ";
      *span_ms = std::min(*span_ms, static_cast<int>(took.count()));
    }
  }
};

// The trace of a run that a signal ended after the lines `until`: those lines and
// the board's release. That release is a close like any other, which the board may
// hold too ("hold close N").
bool ReleasedAfter(const Trace& part, const Trace& until) {
  const Trace expected = ReleasedAtFailure(until);
  if (part == expected) return true;
  // A signal just after the lock's open, before the run knew the descriptor, leaves
  // its close to the end of the process; the board was not taken yet.
  if (expected.size() == until.size() + 1 && part == until) return true;
  const size_t hold = expected.size() - kReleaseBoard.size();
  return expected.size() > until.size() && part.size() == expected.size() + 1 &&
         part[hold].rfind("hold close ", 0) == 0 && std::equal(expected.begin(), expected.begin() + hold, part.begin()) &&
         std::equal(kReleaseBoard.begin(), kReleaseBoard.end(), part.end() - 2);
}

// The trace of a run that made the first accesses of `whole`, and released the
// board where a signal ended it.
bool IsPrefix(const Trace& part, const Trace& whole) {
  for (size_t k = 0; k <= whole.size(); ++k)
    if (ReleasedAfter(part, Trace(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(k)))) return true;
  return false;
}

// The board with the hold of `hold_line` ("hold STEP N") made to last 20 s: a signal
// sent once the trace shows that line lands inside that hold whatever the load.
std::string WithLongHold(const std::string& board, const std::string& hold_line) {
  std::string result;
  size_t start = 0;
  while (start < board.size()) {
    const size_t end = board.find('\n', start);
    std::string line = board.substr(start, end - start);
    if (line.rfind(hold_line + " ", 0) == 0) line = hold_line + " 20000";
    result += line + "\n";
    start = end + 1;
  }
  return result;
}

// The interrupt's or the quit's report, in one write, then the end it leads to: death
// by the signal, or status 1 where the signal was ignored at start-up.
void ExpectTheSignalsEnd(const RunResult& r, Program program, int signal, bool ignored) {
  EXPECT_REPORT(
      r, signal == SIGINT ? "EControlC" : "EQuit", NameOf(program),
      signal == SIGINT ? "Frappe de Contr\xC3\xB4le-C" : "Frappes de la touche de sortie");
  EXPECT_EQ(r.err_writes.size(), 1u) << "the report must be one write";
  if (ignored) {
    EXPECT_STATUS(r, 1);
  } else {
    EXPECT_KILLED_BY(r, signal);
  }
}

TEST_P(RandomSignals, EveryRunEndsNormallyOrWithTheSignalsReport) {
  const HeldCommand& c = GetParam();
  const unsigned seed = TestSeed("RandomSignals");
  std::mt19937 rng(seed ^ static_cast<unsigned>(std::hash<std::string>()(Lines(c.args))));
  Trace full;
  int span_ms = 0;
  ASSERT_NO_FATAL_FAILURE(Calibrate(&full, &span_ms));
  const std::string line = c.line + "\n";

  Tally tally;
  for (int i = 0; i < kRunsPerCommand; ++i) {
    const int signal = i % 2 == 0 ? SIGINT : SIGQUIT;
    const bool ignored = (i / 2) % 4 == 3;  // one run in four, for both signals
    const int delay = std::uniform_int_distribution<int>(0, span_ms + span_ms / 4)(rng);
    SCOPED_TRACE("run " + std::to_string(i + 1) + ": " + NameOf(c.program) + " " + Shown(c.args) +
                 ", " + (signal == SIGINT ? "SIGINT" : "SIGQUIT") + " after " +
                 std::to_string(delay) + " of " + std::to_string(span_ms) + " ms" +
                 (ignored ? ", ignored at start-up" : ""));
    StartFresh();
    RunOptions o = Held();
    o.send.signal = signal;
    o.send.after_ms = delay;
    o.send.may_miss = true;
    if (ignored) o.ignored_signals = {signal};
    const RunResult r = RunProgram(o);
    ASSERT_TRUE(r.ran);
    ASSERT_FALSE(r.timed_out);
    const std::optional<std::string> answer = AnswerOf(r);
    EXPECT_TRUE(IsPrefix(r.trace, full)) << "accesses no normal run makes:\n" << Lines(r.trace);
    if (c.program == Program::kKdrio) {
      EXPECT_LE(r.out_writes.size(), 1u) << "the line must be one write";
    }

    if (r.err.empty() && r.exited && r.exit_code == 0) {
      ++(r.signal_sent ? tally.normal : tally.not_sent);
      ASSERT_TRUE(answer.has_value()) << "no result file";
      EXPECT_TRUE(BytesAre(*answer, line)) << "answer";
      EXPECT_EQ(Lines(r.trace), Lines(full)) << "trace";
    } else if (r.err.empty()) {
      // Only a signal that came before the program could catch it ends a run
      // silently, and only when the program was started with the default disposition.
      ++tally.killed_at_start;
      ASSERT_TRUE(r.signal_sent);
      EXPECT_FALSE(ignored) << "a run with the signal ignored ended silently: status "
                            << r.exit_code << ", signal " << r.signal;
      EXPECT_TRUE(KilledBy(r, signal));
      EXPECT_OUTPUT(r, "");
      EXPECT_TRUE(r.trace.empty()) << "a port was touched before the signal could be caught";
      if (c.program == Program::kKdriof) {
        EXPECT_TRUE(FileAbsent(ResultFile()))
            << "the result file was opened before the signal could be caught";
      }
    } else {
      ++tally.interrupted;
      ASSERT_TRUE(r.signal_sent);
      ExpectTheSignalsEnd(r, c.program, signal, ignored);
      if (!answer.has_value()) {
        // Interrupted before kdriof created its result file: before any access too.
        EXPECT_TRUE(r.trace.empty()) << "accesses made without a result file:\n" << Lines(r.trace);
      } else if (!answer->empty()) {
        ++tally.interrupted_after_line;
        EXPECT_TRUE(BytesAre(*answer, line)) << "answer";
        EXPECT_EQ(Lines(r.trace), Lines(full)) << "a line was written before every access was made";
      }
    }
    if (HasFailure()) break;
  }
  std::printf(
      "RandomSignals %s %s: %d runs over %d ms: %d ended normally (%d before the signal was "
      "due), %d interrupted with the report (%d after the line was written), %d killed before "
      "they could catch it\n",
      NameOf(c.program), Shown(c.args).c_str(), kRunsPerCommand, span_ms,
      tally.normal + tally.not_sent, tally.not_sent, tally.interrupted,
      tally.interrupted_after_line, tally.killed_at_start);
  if (HasFailure()) return;

  // Where a random moment falls depends on the load of the machine; these runs do not.
  // In each hold of the run in turn, made long, each signal lands for certain, with
  // its default disposition and ignored at start-up: the run ends there with the
  // report, without one more access, its answer empty.
  for (size_t held = 0; held < full.size(); ++held) {
    const std::string& hold = full[held];
    if (hold.rfind("hold ", 0) != 0) continue;
    const Trace until_hold(full.begin(), full.begin() + static_cast<long>(held) + 1);
    for (int k = 0; k < 2; ++k) {
      const int signal = k == 0 ? SIGINT : SIGQUIT;
      const bool ignored = ((held + static_cast<size_t>(k)) % 2) == 1;
      SCOPED_TRACE(std::string(signal == SIGINT ? "SIGINT" : "SIGQUIT") + " in " + hold +
                   (ignored ? ", ignored at start-up" : ""));
      StartFresh();
      RunOptions o = Held();
      o.board = WithLongHold(c.board, hold);
      o.send.signal = signal;
      o.send.when_trace_line = hold;
      if (ignored) o.ignored_signals = {signal};
      const RunResult r = RunProgram(o);
      ASSERT_TRUE(r.signal_sent);
      ExpectTheSignalsEnd(r, c.program, signal, ignored);
      EXPECT_TRUE(ReleasedAfter(r.trace, until_hold)) << "the run went on after the signal:\n" << Lines(r.trace);
      EXPECT_TRUE(BytesAre(AnswerOf(r).value_or("(no result file)"), "")) << "answer";
    }
  }
}

std::string CaseName(const ::testing::TestParamInfo<HeldCommand>& info) {
  std::string name = NameOf(info.param.program);
  for (const std::string& a : info.param.args) name += "_" + a;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(HeldCommands, RandomSignals, ::testing::ValuesIn(kHeldCommands), CaseName);

}  // namespace
}  // namespace kdrtest
