// Interrupt and quit: a run held by the simulated board inside a port access, between
// two accesses or in the pause of an analog reading is ended by SIGINT or SIGQUIT
// with its report, then dies by that signal, or exits with status 1 when the signal
// was ignored at start-up.
#include <signal.h>

#include "blackbox/fixture.h"

namespace kdrtest {
namespace {

using Signals = BlackBox;

const std::string kControlC = "Frappe de Contr?le-C";
const std::string kQuit = "Frappes de la touche de sortie";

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
    EXPECT_REPORT(r, c.signal == SIGINT ? "EControlC" : "EQuit", NameOf(c.program),
                  c.signal == SIGINT ? kControlC : kQuit);
    EXPECT_EQ(r.err_writes.size(), 1u) << "the report must be one write";
    EXPECT_OUTPUT(r, "");
    ASSERT_FALSE(r.trace.empty());
    EXPECT_EQ(r.trace.back(), std::string("hold ") + c.hold) << "the run went on after the signal";
    if (c.program == Program::kKdriof) {
      EXPECT_TRUE(FileHolds(ResultFile(), ""));
    }
  }
}

TEST_F(Signals, TheInterruptTextFollowsTheLocale) {
  RunOptions o = Command(Program::kKdrio, {"ea", "0"});
  o.env.push_back("LC_ALL=C.utf8");
  o.board = "hold pause 1 20000\n";
  o.send.signal = SIGINT;
  o.send.when_trace_line = "hold pause 1";
  const RunResult r = RunProgram(o);
  EXPECT_KILLED_BY(r, SIGINT);
  EXPECT_REPORT(r, "EControlC", "kdrio", "Frappe de Contr\xC3\xB4le-C");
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
