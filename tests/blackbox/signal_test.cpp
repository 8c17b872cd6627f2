// Interrupt and quit: a run held by the simulated board inside a port access, between
// two accesses or in the pause of an analog reading is ended by SIGINT or SIGQUIT
// (or a SIGFPE sent from outside) with its report, then dies by that signal, or
// exits with status 1 when the signal was ignored at start-up.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "blackbox/board_cases.h"

namespace kdrtest {
namespace {

using Signals = BlackBox;

const std::string kControlC = "Frappe de Contr?le-C";
const std::string kQuit = "Frappes de la touche de sortie";
// A SIGFPE from outside carries no arithmetic code: the invalid operation.
const std::string kInvalidOp = "Op?ration en virgule flottante incorrecte";

const char* ClassOf(int signal) {
  return signal == SIGINT ? "EControlC" : signal == SIGQUIT ? "EQuit" : "EInvalidOp";
}

const std::string& MessageOf(int signal) {
  return signal == SIGINT ? kControlC : signal == SIGQUIT ? kQuit : kInvalidOp;
}

TEST_F(Signals, InterruptAndQuitEndTheRunWhereverItIsHeld) {
  // ea 0: select write, read, pause, read; each hold lasts far longer than the test.
  const struct {
    Program program;
    const char* hold;  // step and occurrence held
    int signal;
    bool ignored_at_start;
  } cases[] = {
      {Program::kKdrio, "read 1", SIGINT, false},   // inside an access
      {Program::kKdrio, "open 2", SIGINT, false},   // between two accesses
      {Program::kKdrio, "pause 1", SIGQUIT, false},  // during the pause
      {Program::kKdrio, "read 2", SIGQUIT, false},
      {Program::kKdriof, "pause 1", SIGINT, false},
      {Program::kKdriof, "write 1", SIGQUIT, false},
      {Program::kKdrio, "pause 1", SIGINT, true},
      {Program::kKdrio, "seek 1", SIGQUIT, true},
      {Program::kKdriof, "read 2", SIGINT, true},
      {Program::kKdriof, "pause 1", SIGQUIT, true},
      {Program::kKdrio, "pause 1", SIGFPE, false},
      {Program::kKdriof, "read 1", SIGFPE, false},
      {Program::kKdrio, "open 2", SIGFPE, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(NameOf(c.program)) + ", hold " + c.hold + ", signal " +
                 std::to_string(c.signal) + (c.ignored_at_start ? " ignored at start-up" : ""));
    WriteFile(ResultFile(), "line of an earlier run\n");
    RunOptions o = Command(c.program, {"ea", "0"});
    o.board = std::string("hold ") + c.hold + " 20000\n";
    o.send.signal = c.signal;
    o.send.when_trace_line = std::string("hold ") + c.hold;
    if (c.ignored_at_start) o.ignored_signals = {c.signal};
    o.count_writes = true;
    const RunResult r = RunProgram(o);
    ASSERT_TRUE(r.signal_sent);
    if (c.ignored_at_start) {
      EXPECT_STATUS(r, 1);
    } else {
      EXPECT_KILLED_BY(r, c.signal);
    }
    EXPECT_REPORT(r, ClassOf(c.signal), NameOf(c.program), MessageOf(c.signal));
    EXPECT_EQ(r.err_writes.size(), 1u) << "the report must be one write";
    EXPECT_OUTPUT(r, "");
    // The board released before the report, and nothing else after the hold.
    ASSERT_GE(r.trace.size(), 3u);
    EXPECT_EQ(Lines(Trace(r.trace.end() - 3, r.trace.end())),
              Lines(Concat({{std::string("hold ") + c.hold}, kReleaseBoard})))
        << "the run went on after the signal";
    if (c.program == Program::kKdriof) {
      EXPECT_TRUE(FileHolds(ResultFile(), ""));
    }
  }
}

// SIGSEGV, SIGILL and SIGBUS, which no correct run raises, are caught only to be handed
// back: the start-up disposition is restored and the signal raised again, with no
// report and no end processing. Sent from outside to a held run, the default
// disposition ends it by that very signal at once (a handler that came back into
// itself would never end, one that returned would let the run go on); an ignored
// one lets the run go on to its normal end.
TEST_F(Signals, FaultSignalsFromOutsideAreHandedBackToTheStartUpDisposition) {
  for (Program p : kBothPrograms) {
    for (int signal : {SIGSEGV, SIGILL, SIGBUS}) {
      SCOPED_TRACE(std::string(NameOf(p)) + ", signal " + std::to_string(signal));
      WriteFile(ResultFile(), "line of an earlier run\n");
      RunOptions o = Command(p, {"ea", "0"});
      o.board = "hold pause 1 20000\n";
      o.send.signal = signal;
      o.send.when_trace_line = "hold pause 1";
      o.count_writes = true;
      o.timeout_ms = 10000;
      const RunResult r = RunProgram(o);
      ASSERT_TRUE(r.signal_sent);
      EXPECT_KILLED_BY(r, signal);
      EXPECT_NO_STDERR(r);
      EXPECT_OUTPUT(r, "");
      ASSERT_FALSE(r.trace.empty());
      EXPECT_EQ(r.trace.back(), "hold pause 1") << "the run went on after the signal";
      if (p == Program::kKdriof) {
        EXPECT_TRUE(FileHolds(ResultFile(), ""));
      }

      o.board = "hold pause 1 300\nread 0x301 = 0x11 0x2A\n";
      o.ignored_signals = {signal};
      const RunResult ignored = RunProgram(o);
      ASSERT_TRUE(ignored.signal_sent);
      EXPECT_STATUS(ignored, 0);
      EXPECT_NO_STDERR(ignored);
      EXPECT_TRUE(BytesAre(Answer(p, ignored).value_or("(no result file)"), "42\n"));
    }
  }
}

// Inside the handler no conversion can run: for a character set that only iconv
// knows (ISO-8859-1 here) the texts converted at start-up are written.
TEST_F(Signals, TheInterruptAndQuitTextsFollowTheLocale) {
  const std::string latin1 = "fr_FR.ISO-8859-1";
  const std::string missing = LocaleSourcesMissing(latin1);
  if (!missing.empty()) GTEST_SKIP() << missing;
  const struct {
    std::string locale;
    int signal;
    std::string message;
  } cases[] = {
      {"C.utf8", SIGINT, "Frappe de Contr\xC3\xB4le-C"},
      {latin1, SIGINT, "Frappe de Contr\xF4le-C"},
      {latin1, SIGQUIT, kQuit},
      {latin1, SIGFPE, "Op\xE9ration en virgule flottante incorrecte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("LC_ALL=" + c.locale + ", signal " + std::to_string(c.signal));
    RunOptions o = Command(Program::kKdrio, {"ea", "0"});
    UseLocale(&o, c.locale);
    o.board = "hold pause 1 20000\n";
    o.send.signal = c.signal;
    o.send.when_trace_line = "hold pause 1";
    const RunResult r = RunProgram(o);
    EXPECT_KILLED_BY(r, c.signal);
    EXPECT_REPORT(r, ClassOf(c.signal), "kdrio", c.message);
  }
}

// The line handed to a write that blocks on a full pipe was given to the system: the
// interrupt's end processing must not write it a second time. Standard output is a
// named pipe filled to the brim; once kdrio waits in its write it gets SIGINT, and
// only after its report the pipe is drained: all that comes out is the filling.
TEST_F(Signals, AnInterruptDuringABlockedWriteDoesNotWriteTheLineAgain) {
  if (access("/proc/self/syscall", R_OK) != 0) GTEST_SKIP() << "/proc/<pid>/syscall is not readable";
  const std::string fifo = tmp_ / "stdout";
  const std::string err_file = tmp_ / "stderr";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  WriteFile(err_file, "");
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const size_t filled = FillPipe(fifo);

  std::string drained;
  bool blocked = false;
  std::thread caller([&] {
    const pid_t pid = FindHeldChild("kdrio", SYS_write);
    blocked = pid != 0;
    if (blocked) kill(pid, SIGINT);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Drained only once the report is out: the blocked write was abandoned by then.
    while (blocked && std::chrono::steady_clock::now() < give_up) {
      const std::optional<std::string> err = ReadFile(err_file);
      if (err && err->find(kControlC + ".\n") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fcntl(reader, F_SETFL, 0);
    char chunk[4096];
    ssize_t n;
    while ((n = read(reader, chunk, sizeof chunk)) > 0) drained.append(chunk, static_cast<size_t>(n));
  });

  RunOptions o = Command(Program::kKdrio, {"titre"});
  o.out = Stream::kFile;
  o.out_file = fifo;
  o.err = Stream::kFile;
  o.err_file = err_file;
  const RunResult r = RunProgram(o);
  caller.join();
  close(reader);
  ASSERT_TRUE(blocked) << "kdrio was never seen waiting in its write";
  EXPECT_KILLED_BY(r, SIGINT);
  EXPECT_TRUE(ReportIs(ReadFile(err_file).value_or(""), "EControlC", "kdrio", kControlC));
  EXPECT_EQ(drained.size(), filled)
      << "after the filling: \"" << Escape(drained.substr(std::min(filled, drained.size()))) << "\"";
  EXPECT_EQ(drained.find_first_not_of('x'), std::string::npos);
}

TEST_F(Signals, FloatingPointFailuresWithSigfpeIgnoredAtStartUpExitWithStatus1) {
  const struct {
    Program program;
    std::vector<std::string> args;
    const char* failure_class;
    std::string message;
  } cases[] = {
      {Program::kKdrio, {"ea", "1e400"}, "EOverflow", "D?bordement en virgule flottante"},
      {Program::kKdriof, {"rsa", "1e19"}, "EInvalidOp", "Op?ration en virgule flottante incorrecte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(NameOf(c.program)) + " " + c.args[0] + " " + c.args[1]);
    RunOptions o = Command(c.program, c.args);
    o.ignored_signals = {SIGFPE};
    const RunResult r = RunProgram(o);
    EXPECT_STATUS(r, 1);
    EXPECT_REPORT(r, c.failure_class, NameOf(c.program), c.message);
  }
}

// Signals other than interrupt, quit and the faults keep the disposition the
// program was started with.
TEST_F(Signals, OtherSignalsKeepTheirStartUpDisposition) {
  RunOptions o = Command(Program::kKdrio, {"ea", "0"});
  o.board = "hold pause 1 20000\n";
  o.send.signal = SIGTERM;
  o.send.when_trace_line = "hold pause 1";
  RunResult r = RunProgram(o);
  EXPECT_KILLED_BY(r, SIGTERM);
  EXPECT_NO_STDERR(r);

  o.board = "hold pause 1 300\nread 0x301 = 0x11 0x2A\n";
  o.ignored_signals = {SIGTERM, SIGUSR1};
  o.send.signal = SIGTERM;
  r = RunProgram(o);
  EXPECT_STATUS(r, 0);
  EXPECT_NO_STDERR(r);
  EXPECT_OUTPUT(r, "42\n");
}

}  // namespace
}  // namespace kdrtest
