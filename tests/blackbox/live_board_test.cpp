// Several callers on one live board (kdrsim --state: every access takes effect for
// all processes at once, as on the bus). One board operation at a time: a reading
// always answers the caller's own input, a query sees the caller's own change, no
// change is undone by another caller's read-modify-write, and a run that finds the
// board held waits at most 2 s, then reports "Erreur E/S 11" without touching a port.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "blackbox/board_cases.h"

namespace kdrtest {
namespace {

// The lines of a trace written by tagged processes ("TAG: line"), by tag.
std::map<std::string, Trace> ByProcess(const Trace& shared) {
  std::map<std::string, Trace> lines;
  for (const std::string& line : shared) {
    const size_t colon = line.find(": ");
    lines[line.substr(0, colon)].push_back(colon == std::string::npos ? line : line.substr(colon + 2));
  }
  return lines;
}

bool IsBusy(const std::string& line) { return line == kTakeBoard[1] + " busy"; }

// A run's own lines without its tries that found the board busy.
Trace WithoutBusyTries(const Trace& trace) {
  Trace kept;
  for (const std::string& line : trace)
    if (!IsBusy(line)) kept.push_back(line);
  return kept;
}

// In a trace of tagged processes, every access (and pause) of a process lies between
// its taking of the board and its release, and no two hold the board at once. Only
// the lock's own open, a busy try and the lock's close after the release stand
// outside.
::testing::AssertionResult OneHolderAtATime(const Trace& shared) {
  std::string holder;
  std::map<std::string, bool> just_released;
  for (size_t i = 0; i < shared.size(); ++i) {
    const size_t colon = shared[i].find(": ");
    if (colon == std::string::npos)
      return ::testing::AssertionFailure() << "line " << i + 1 << " has no tag: " << shared[i];
    const std::string tag = shared[i].substr(0, colon), line = shared[i].substr(colon + 2);
    auto refuse = [&](const char* why) {
      return ::testing::AssertionFailure() << "line " << i + 1 << ", \"" << shared[i] << "\": " << why
                                           << (holder.empty() ? "" : " (held by " + holder + ")");
    };
    if (line == kTakeBoard[0] || IsBusy(line)) continue;
    if (line == "close" && just_released[tag]) {
      just_released[tag] = false;
      continue;
    }
    if (line == kTakeBoard[1]) {
      if (!holder.empty()) return refuse("the board is taken while another process holds it");
      holder = tag;
    } else if (line == kReleaseBoard[0]) {
      if (holder != tag) return refuse("released by a process that does not hold it");
      holder.clear();
      just_released[tag] = true;
    } else if (holder != tag) {
      return refuse("an access by a process that does not hold the board");
    }
  }
  return ::testing::AssertionSuccess();
}

class LiveBoard : public BlackBox {
 protected:
  // A run on the live board, from a caller's folder.
  RunOptions OnLiveBoard(const CallerFolder& caller, Program p, const std::vector<std::string>& args,
                         const std::string& board = "") const {
    RunOptions o;
    o.argv = {caller.bin + "/" + NameOf(p)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.utf8", "KDRSIM_STATE=" + state_};
    o.cwd = caller.dir.path();
    o.board = board.empty() ? board_ : board;
    o.probe_once = true;
    return o;
  }

  // The line a caller reads back; kdriof's result file is checked to be new.
  static std::string AnswerOf(const CallerFolder& caller, Program p, const RunResult& r) {
    if (p == Program::kKdrio) return r.out;
    EXPECT_TRUE(BytesAre(r.out, "")) << "kdriof's standard output";
    return ReadFile(caller.ResultFile()).value_or("(no result file)");
  }

  std::string state_ = tmp_ / "board.state";
  std::string board_;  // the board file of every run: the live board's start values
};

#ifdef __SANITIZE_ADDRESS__
constexpr int kRounds = 12;
#else
constexpr int kRounds = 25;
#endif

// Inputs 1 and 2 share one select port and one data port.
TEST_F(LiveBoard, TwoProgramsAtOnceTakeTheBoardInTurn) {
  board_ = "ea 1 = 0x41\nea 2 = 0x42\n";
  const std::string trace = tmp_ / "shared.trace";
  WriteFile(trace, "");
  const struct {
    Program program;
    const char* input;
    unsigned code, value;
  } callers[] = {{Program::kKdrio, "1", 0x08, 0x41}, {Program::kKdriof, "2", 0x01, 0x42}};
  CallerFolder folders[2];
  std::atomic<int> wrong{0};
  std::vector<std::thread> loops;
  for (int c = 0; c < 2; ++c) {
    loops.emplace_back([&, c] {
      for (int i = 0; i < 2 * kRounds; ++i) {
        RunOptions o = OnLiveBoard(folders[c], callers[c].program, {"ea", callers[c].input});
        o.trace_file = trace;
        o.env.push_back(std::string("KDRSIM_TAG=") + NameOf(callers[c].program) + ".%p");
        const RunResult r = RunProgram(o);
        EXPECT_STATUS(r, 0);
        EXPECT_NO_STDERR(r);
        if (AnswerOf(folders[c], callers[c].program, r) != std::to_string(callers[c].value) + "\n") ++wrong;
      }
    });
  }
  for (std::thread& t : loops) t.join();
  EXPECT_EQ(wrong.load(), 0) << "readings that answered the other input, of " << 4 * kRounds;

  const Trace shared = SplitLines(ReadFile(trace).value_or(""));
  EXPECT_TRUE(OneHolderAtATime(shared));
  const std::map<std::string, Trace> runs = ByProcess(shared);
  EXPECT_EQ(runs.size(), 4u * kRounds) << "processes in the trace";
  for (const auto& [tag, lines] : runs) {
    SCOPED_TRACE(tag);
    const bool first = tag.rfind("kdrio.", 0) == 0;
    const auto& c = callers[first ? 0 : 1];
    EXPECT_EQ(Lines(WithoutBusyTries(lines)), Lines(Held(AnalogReading(0x300, c.code, c.value, c.value))));
  }
}

TEST_F(LiveBoard, EightLoopsReadingDifferentInputsEachReadTheirOwn) {
  constexpr unsigned kCodes[4] = {0x04, 0x08, 0x01, 0x02};
  for (unsigned input = 0; input < 8; ++input) board_ += "ea " + std::to_string(input) + " = " + ByteText(0x30 + input) + "\n";
  CallerFolder folders[8];
  std::atomic<int> wrong{0}, traces_off{0};
  std::vector<std::thread> loops;
  for (unsigned input = 0; input < 8; ++input) {
    loops.emplace_back([&, input] {
      const Program p = input % 2 == 0 ? Program::kKdrio : Program::kKdriof;
      const unsigned value = 0x30 + input;
      const Trace alone = Held(AnalogReading(input < 4 ? 0x300 : 0x310, kCodes[input % 4], value, value));
      for (int i = 0; i < 2 * kRounds; ++i) {
        const RunResult r = RunProgram(OnLiveBoard(folders[input], p, {"ea", std::to_string(input)}));
        EXPECT_STATUS(r, 0);
        EXPECT_NO_STDERR(r);
        if (AnswerOf(folders[input], p, r) != std::to_string(value) + "\n") ++wrong;
        if (WithoutBusyTries(r.trace) != alone) ++traces_off;
      }
    });
  }
  for (std::thread& t : loops) t.join();
  EXPECT_EQ(wrong.load(), 0) << "readings that answered another input's value, of " << 16 * kRounds;
  EXPECT_EQ(traces_off.load(), 0) << "runs whose accesses were not those of a reading alone";
}

// Each loop owns one output of port 0x303: set, query, clear, query, round after
// round; the odd loops end by setting theirs. Output 9, on port 0x313, is on from
// the start and no loop touches it.
TEST_F(LiveBoard, EightLoopsChangingTheirOwnBitOfOnePortKeepEveryChange) {
  board_ = "sb 9 = on\n";
  CallerFolder folders[8];
  std::atomic<int> wrong{0};
  std::vector<std::thread> loops;
  for (unsigned output = 0; output < 8; ++output) {
    loops.emplace_back([&, output] {
      const Program p = output % 2 == 0 ? Program::kKdriof : Program::kKdrio;
      const std::string bit = std::to_string(output);
      std::vector<std::pair<std::string, std::string>> steps;  // action, answer
      for (int i = 0; i < kRounds; ++i)
        steps.insert(steps.end(), {{"1", "1\n"}, {"2", "1\n"}, {"0", "0\n"}, {"2", "0\n"}});
      if (output % 2 == 1) steps.push_back({"1", "1\n"});
      for (const auto& [action, answer] : steps) {
        const RunResult r = RunProgram(OnLiveBoard(folders[output], p, {"sb", bit, action}));
        EXPECT_STATUS(r, 0);
        EXPECT_NO_STDERR(r);
        if (AnswerOf(folders[output], p, r) != answer) ++wrong;
      }
    });
  }
  for (std::thread& t : loops) t.join();
  EXPECT_EQ(wrong.load(), 0) << "answers that did not show the loop's own change, of " << 32 * kRounds + 4;

  // The port as the loops left it: the odd outputs on, the even ones off.
  std::string seen, expected;
  for (unsigned output : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u}) {
    const RunResult r = RunProgram(OnLiveBoard(folders[0], Program::kKdrio, {"sb", std::to_string(output), "2"}));
    EXPECT_STATUS(r, 0);
    seen += r.out;
    expected += output % 2 == 1 ? "1\n" : "0\n";
  }
  EXPECT_TRUE(BytesAre(seen, expected)) << "outputs 0-7 and 9 at the end";
}

// The board is released before the answer is written: a kdrio whose standard
// output nobody reads, held in its write, leaves the board to the next caller.
TEST_F(LiveBoard, ACallerThatDoesNotReadTheAnswerDoesNotHoldTheBoard) {
  CallerFolder slow, quick;
  const std::string fifo = tmp_ / "stdout";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const size_t filled = FillPipe(fifo);
  RunOptions o = OnLiveBoard(slow, Program::kKdrio, {"sb", "3", "1"});
  o.out = Stream::kFile;
  o.out_file = fifo;
  RunResult held;
  std::thread run([&] { held = RunProgram(o); });
  const bool seen = FindHeldChild("kdrio", SYS_write) != 0;
  EXPECT_TRUE(seen) << "the first run was never seen held in its write";

  const RunResult r = RunProgram(OnLiveBoard(quick, Program::kKdrio, {"sb", "4", "1"}));
  EXPECT_OUTPUT(r, "1\n");
  EXPECT_NO_STDERR(r);
  EXPECT_EQ(Lines(r.trace), Lines(Held(DigitalChange(0x303, 0x08, 0x18))));

  const std::string got = ReadUntilWritersGone(reader);  // the last writer: the held run
  close(reader);
  run.join();
  EXPECT_STATUS(held, 0);
  EXPECT_NO_STDERR(held);
  EXPECT_EQ(got.substr(filled < got.size() ? filled : got.size()), "1\n");
}


// The run that holds the board is stopped in the middle of its operation (between
// its read of the output port and its write).
class HeldBoard : public LiveBoard {
 protected:
  void SetUp() override {
    holder_ = std::thread([this] {
      RunOptions o = OnLiveBoard(holder_folder_, Program::kKdrio, {"sb", "3", "1"}, "hold write 1 300\n");
      o.send.signal = SIGSTOP;
      o.send.when_trace_line = "hold write 1";
      o.timeout_ms = 60000;
      held_ = RunProgram(o);
    });
    holder_pid_ = FindStoppedChild("kdrio");
    if (holder_pid_ == 0) ADD_FAILURE() << "the holder was never seen stopped";
  }

  // Lets the holder go on and checks that it ends with its right answer.
  void LetTheHolderFinish() {
    kill(holder_pid_, SIGCONT);
    holder_.join();
    EXPECT_OUTPUT(held_, "1\n");
    EXPECT_NO_STDERR(held_);
    EXPECT_STATUS(held_, 0);
    EXPECT_EQ(Lines(held_.trace),
              Lines(Held(Concat({ReadAccess(0x303, 0x00),
                                 {"open O_RDWR", "seek 0x303", "hold write 1", "write 0x303 0x08", "close"}}))));
    holder_pid_ = 0;
  }

  void TearDown() override {
    if (holder_pid_ != 0) kill(holder_pid_, SIGKILL);
    if (holder_.joinable()) holder_.join();
  }

  // What a run that waits for the board has touched: the lock's open, its tries,
  // which the trace shows as one busy line however often the run tried, and the
  // lock's close before the report.
  static ::testing::AssertionResult OnlyWaited(const RunResult& r) {
    if (r.trace.size() != 3 || r.trace[0] != kTakeBoard[0] || !IsBusy(r.trace[1]) || r.trace[2] != "close")
      return ::testing::AssertionFailure() << "not the lock's open, one busy line and its close:\n" << Lines(r.trace);
    return ::testing::AssertionSuccess();
  }

  CallerFolder holder_folder_, caller_;
  std::thread holder_;
  pid_t holder_pid_ = 0;
  RunResult held_;
};

TEST_F(HeldBoard, ASecondRunGivesUpAfterTwoSecondsWithoutTouchingAPort) {
  ASSERT_NE(holder_pid_, 0);
  for (Program p : kBothPrograms) {
    SCOPED_TRACE(NameOf(p));
    WriteFile(caller_.ResultFile(), "line of an earlier run\n");
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = RunProgram(OnLiveBoard(caller_, p, {"ea", "0"}));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_REPORT(r, "EInOutError", NameOf(p), "Erreur E/S 11");
    EXPECT_STATUS(r, 1);
    EXPECT_OUTPUT(r, "");
    EXPECT_TRUE(OnlyWaited(r));
    EXPECT_GE(seconds, 2.0);
    EXPECT_LT(seconds, 4.0) << "the wait is bounded at 2 s";
    if (p == Program::kKdriof) {
      EXPECT_TRUE(FileHolds(caller_.ResultFile(), ""));
    }
  }
  LetTheHolderFinish();
  // The board is free again at once.
  const RunResult r = RunProgram(OnLiveBoard(caller_, Program::kKdrio, {"sb", "3", "2"}));
  EXPECT_OUTPUT(r, "1\n");
  EXPECT_EQ(Lines(r.trace), Lines(Held(DigitalChange(0x303, 0x08, 0x08))));
}

// An interrupt or a quit while waiting gives its usual report; the signals the run
// did not catch keep the disposition it was started with, and none is blocked.
TEST_F(HeldBoard, AWaitingRunKeepsItsSignalsAndEndsOnAnInterruptWithItsReport) {
  ASSERT_NE(holder_pid_, 0);
  const struct {
    int signal;
    const char* failure;
    const char* message;
  } cases[] = {{SIGINT, "EControlC", "Frappe de Contr\xC3\xB4le-C"}, {SIGQUIT, "EQuit", "Frappes de la touche de sortie"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    RunOptions o = OnLiveBoard(caller_, Program::kKdrio, {"ea", "0"});
    o.ignored_signals = {SIGTERM, SIGUSR1, SIGHUP, SIGPIPE};
    RunResult r;
    std::thread run([&] { r = RunProgram(o); });
    const pid_t waiting = FindHeldChild("kdrio", SYS_ppoll);
    if (waiting == 0) {
      ADD_FAILURE() << "the run was never seen waiting";
      run.join();
      continue;
    }
    // Asleep between tries, not spinning: over half a second of waiting, at most a
    // tenth of it on a processor.
    auto cpu_ticks = [waiting] {
      const std::string stat = ReadFile("/proc/" + std::to_string(waiting) + "/stat").value_or("");
      std::vector<std::string> fields;
      for (size_t at = stat.rfind(')') + 2; at < stat.size();) {
        const size_t end = stat.find(' ', at);
        fields.push_back(stat.substr(at, end - at));
        at = end == std::string::npos ? stat.size() : end + 1;
      }
      return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : -1;  // utime, stime
    };
    const long ticks_before = cpu_ticks();
    const auto sampled = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long ticks_after = cpu_ticks();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - sampled).count();
    ASSERT_GE(ticks_before, 0);
    EXPECT_LE(static_cast<double>(ticks_after - ticks_before) / static_cast<double>(sysconf(_SC_CLK_TCK)),
              waited / 10)
        << "processor seconds spent waiting";
    const std::string status = ReadFile("/proc/" + std::to_string(waiting) + "/status").value_or("");
    auto mask = [](std::initializer_list<int> signals) {
      unsigned long long bits = 0;
      for (int s : signals) bits |= 1ull << (s - 1);
      char text[17];
      snprintf(text, sizeof text, "%016llx", bits);
      return std::string(text);
    };
    EXPECT_NE(status.find("SigBlk:\t" + mask({}) + "\n"), std::string::npos) << status;
    EXPECT_NE(status.find("SigIgn:\t" + mask({SIGTERM, SIGUSR1, SIGHUP, SIGPIPE}) + "\n"), std::string::npos)
        << status;
    EXPECT_NE(status.find("SigCgt:\t" + mask({SIGINT, SIGQUIT, SIGFPE, SIGSEGV, SIGILL, SIGBUS}) + "\n"),
              std::string::npos)
        << status;
    kill(waiting, c.signal);
    run.join();
    EXPECT_REPORT(r, c.failure, "kdrio", c.message);
    EXPECT_KILLED_BY(r, c.signal);
    EXPECT_OUTPUT(r, "");
    EXPECT_TRUE(OnlyWaited(r));
  }
  LetTheHolderFinish();
}

// A run that waits for the board takes it at its next try after the release: its
// pauses stay short however long it has waited. Here it has waited 1.2 s, long
// enough for a pause that kept growing to be hundreds of milliseconds.
TEST_F(HeldBoard, AWaitingRunTakesTheBoardSoonAfterItIsReleased) {
  ASSERT_NE(holder_pid_, 0);
  RunResult r;
  std::chrono::steady_clock::time_point waiter_done;
  std::thread waiter([&] {
    r = RunProgram(OnLiveBoard(caller_, Program::kKdrio, {"sb", "4", "1"}));
    waiter_done = std::chrono::steady_clock::now();
  });
  EXPECT_NE(FindHeldChild("kdrio", SYS_ppoll), 0) << "the second run was never seen waiting";
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  LetTheHolderFinish();
  const auto holder_done = std::chrono::steady_clock::now();
  waiter.join();
  EXPECT_OUTPUT(r, "1\n");
  EXPECT_NO_STDERR(r);
  EXPECT_EQ(Lines(WithoutBusyTries(r.trace)), Lines(Held(DigitalChange(0x303, 0x08, 0x18))));
  const double after = std::chrono::duration<double>(waiter_done - holder_done).count();
  EXPECT_LT(after, 0.1) << "seconds from the holder's end to the waiting run's end";
}

// A failure inside a board function releases the board before its report: a run
// whose standard error is a full pipe, held in the write of its report, leaves the
// board to the next caller at once.
TEST_F(LiveBoard, ARunHeldInTheWriteOfItsReportDoesNotHoldTheBoard) {
  const struct {
    const char* failure;
    std::string board;
    int signal;
    const char* failure_class;
    const char* message;
    unsigned outputs_before;  // what the next caller finds in port 0x303
  } cases[] = {
      // Both fail before their write: the next caller's change is all the board keeps.
      {"an I/O failure", "fail write 1 errno 5\n", 0, "EInOutError", "Acc\xC3\xA8s au fichier refus\xC3\xA9", 0x00},
      {"an interrupt", "hold write 1 5000\n", SIGINT, "EControlC", "Frappe de Contr\xC3\xB4le-C", 0x10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    CallerFolder failing, next;
    const std::string fifo = tmp_ / "stderr";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const size_t filled = FillPipe(fifo);
    RunOptions o = OnLiveBoard(failing, Program::kKdrio, {"sb", "3", "1"}, c.board);
    o.err = Stream::kFile;
    o.err_file = fifo;
    o.send.signal = c.signal;
    o.send.when_trace_line = "hold write 1";
    RunResult held;
    std::thread run([&] { held = RunProgram(o); });
    EXPECT_NE(FindHeldChild("kdrio", SYS_write), 0) << "the failing run was never seen held in its report";

    const auto start = std::chrono::steady_clock::now();
    const RunResult r = RunProgram(OnLiveBoard(next, Program::kKdrio, {"sb", "4", "1"}));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_OUTPUT(r, "1\n");
    EXPECT_NO_STDERR(r);
    EXPECT_EQ(Lines(r.trace), Lines(Held(DigitalChange(0x303, c.outputs_before, 0x10))));
    EXPECT_LT(seconds, 1.0) << "the next caller waited for the board";

    const std::string got = ReadUntilWritersGone(reader);
    close(reader);
    run.join();
    EXPECT_TRUE(ReportIs(got.substr(filled < got.size() ? filled : got.size()), c.failure_class, "kdrio",
                         c.message));
    if (c.signal != 0) {
      EXPECT_KILLED_BY(held, c.signal);
    } else {
      EXPECT_STATUS(held, 1);
    }
  }
}

// The wait keeps its bound when a call fails: a try that the kernel always cuts
// short ends the run after 2 s like a busy board, and a clock that cannot be read
// ends it at once with the I/O failure of that call. No port is touched.
TEST_F(HeldBoard, AWaitWhoseCallsFailStillEndsWithinTheBound) {
  ASSERT_NE(holder_pid_, 0);
  const struct {
    const char* fault;
    RefusedCall refused;
    const char* message;
    double at_least, at_most;  // seconds
  } cases[] = {
      {"every try interrupted", {SYS_flock, EINTR}, "Erreur E/S 11", 2.0, 4.0},
      // Only the drivers read the monotonic clock; the simulated board reads the real-time one.
      {"the clock refused", {SYS_clock_gettime, EINVAL, CLOCK_MONOTONIC, 0}, "Erreur E/S 22", 0.0, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    RunOptions o = OnLiveBoard(caller_, Program::kKdrio, {"ea", "0"});
    o.refused_calls = {c.refused};
    o.timeout_ms = 8000;
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = RunProgram(o);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_REPORT(r, "EInOutError", "kdrio", c.message);
    EXPECT_STATUS(r, 1);
    EXPECT_OUTPUT(r, "");
    EXPECT_GE(seconds, c.at_least);
    EXPECT_LT(seconds, c.at_most);
    // The lock's open, its tries, and its close.
    ASSERT_GE(r.trace.size(), 2u);
    EXPECT_EQ(r.trace.front(), kTakeBoard[0]);
    EXPECT_EQ(r.trace.back(), "close");
    for (size_t i = 1; i + 1 < r.trace.size(); ++i) EXPECT_EQ(r.trace[i].rfind("lock ", 0), 0u) << r.trace[i];
  }
  LetTheHolderFinish();
}

// The kernel drops the lock of a run that dies holding the board.
TEST_F(HeldBoard, ARunThatDiesHoldingTheBoardReleasesIt) {
  ASSERT_NE(holder_pid_, 0);
  kill(holder_pid_, SIGKILL);
  holder_.join();
  holder_pid_ = 0;
  EXPECT_KILLED_BY(held_, SIGKILL);
  const RunResult r = RunProgram(OnLiveBoard(caller_, Program::kKdrio, {"sb", "4", "1"}));
  EXPECT_OUTPUT(r, "1\n");
  EXPECT_NO_STDERR(r);
  // The holder had read the port but not written it.
  EXPECT_EQ(Lines(r.trace), Lines(Held(DigitalChange(0x303, 0x00, 0x10))));
}

}  // namespace
}  // namespace kdrtest
