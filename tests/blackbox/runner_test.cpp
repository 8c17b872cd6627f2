// The runner's own safety: a program that the simulated board cannot reach is never
// started for a board run, and a run that does not end is killed.
#include <gtest/gtest-spi.h>
#include <signal.h>

#include "support/runner.h"

namespace kdrtest {
namespace {

#ifdef KDR_TEST_STATIC_PROGRAM
TEST(Runner, RefusesABoardRunOfAProgramTheSimulatorCannotReach) {
  TempDir tmp;
  const std::string marker = tmp / "ran";
  RunOptions o;
  o.program = KDR_TEST_STATIC_PROGRAM;
  o.argv = {"static_program", marker};
  o.env = {"PATH=/usr/bin:/bin"};
  o.board = "";
  RunResult r;
  EXPECT_NONFATAL_FAILURE(r = RunProgram(o), "the simulated board is not in effect");
  EXPECT_FALSE(r.ran);
  EXPECT_TRUE(FileAbsent(marker)) << "the command was run";

  // The same program runs when no board is asked for.
  o.board.reset();
  r = RunProgram(o);
  EXPECT_TRUE(ExitedWith(r, 0));
  EXPECT_FALSE(FileAbsent(marker));
}

// A probe is reused only for the very file it was made for: a program put in the
// place of a probed one is probed again, and refused.
TEST(Runner, ReusesAProbeOnlyForTheProgramFileItWasMadeFor) {
  TempDir tmp;
  const std::string program = tmp / "kdrio";
  CopyFile(KdrioPath(), program, 0755);
  RunOptions o;
  o.program = program;
  o.argv = {program, "titre"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.board = "";
  o.probe_once = true;
  RunResult r = RunProgram(o);
  EXPECT_TRUE(ExitedWith(r, 0));
  EXPECT_EQ(r.out, "KDR\n");

  const std::string marker = tmp / "ran";
  CopyFile(KDR_TEST_STATIC_PROGRAM, program, 0755);
  o.argv = {program, marker};
  EXPECT_NONFATAL_FAILURE(r = RunProgram(o), "the simulated board is not in effect");
  EXPECT_FALSE(r.ran);
  EXPECT_TRUE(FileAbsent(marker)) << "the command was run on the probe of another file";
}
#endif

// The one-write checks rest on this: with count_writes each write call of the
// program arrives as its own record.
TEST(Runner, SeesEachWriteCallOfTheProgramSeparately) {
  RunOptions o;
  o.program = "/bin/sh";
  o.argv = {"sh", "-c", "printf KD; printf 'R\\n'; printf oops >&2"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.count_writes = true;
  const RunResult r = RunProgram(o);
  EXPECT_TRUE(ExitedWith(r, 0));
  EXPECT_EQ(r.out, "KDR\n");
  EXPECT_EQ(r.out_writes, (std::vector<std::string>{"KD", "R\n"}));
  EXPECT_EQ(r.err_writes, std::vector<std::string>{"oops"});
}

TEST(Runner, KillsARunThatOutlastsItsTimeout) {
  RunOptions o;
  o.program = "/bin/sleep";
  o.argv = {"sleep", "10"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.timeout_ms = 300;
  RunResult r;
  EXPECT_NONFATAL_FAILURE(r = RunProgram(o), "did not end within 300 ms");
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
}

}  // namespace
}  // namespace kdrtest
