// Common ground of the board tests: the trace lines that the simulated board writes
// for one port access and for the board's lock around a function's accesses, and a
// fixture that runs a table of commands on a board file
// and checks the exact trace, the exact result line, empty standard error and
// status 0.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "blackbox/fixture.h"

namespace kdrtest {

using Trace = std::vector<std::string>;

inline std::string PortText(unsigned port) {
  char text[16];
  snprintf(text, sizeof text, "0x%03x", port);
  return text;
}

inline std::string ByteText(unsigned value) {
  char text[8];
  snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

// One complete access: open read-write, seek to the port, one byte, close.
inline Trace ReadAccess(unsigned port, unsigned value) {
  return {"open O_RDWR", "seek " + PortText(port),
          "read " + PortText(port) + " " + ByteText(value), "close"};
}

inline Trace WriteAccess(unsigned port, unsigned value) {
  return {"open O_RDWR", "seek " + PortText(port),
          "write " + PortText(port) + " " + ByteText(value), "close"};
}

inline const char kPause[] = "pause 1000us";

inline Trace Concat(std::initializer_list<Trace> parts) {
  Trace all;
  for (const Trace& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// An analog reading: select code to the select port, discarded read of the data
// port, the 1 ms pause, the read whose byte is the answer.
inline Trace AnalogReading(unsigned select_port, unsigned code, unsigned discarded,
                           unsigned answer) {
  return Concat({WriteAccess(select_port, code), ReadAccess(select_port + 1, discarded),
                 {kPause}, ReadAccess(select_port + 1, answer)});
}

// The read-modify-write of a digital output port.
inline Trace DigitalChange(unsigned port, unsigned read, unsigned written) {
  return Concat({ReadAccess(port, read), WriteAccess(port, written)});
}

// A board function takes the board before its first access: the lock descriptor's
// open, read-only and close-on-exec, then the lock; it releases the board when it
// returns, by closing that descriptor.
inline const Trace kTakeBoard = {"open O_RDONLY|O_CLOEXEC", "lock LOCK_EX|LOCK_NB"};
inline const Trace kReleaseBoard = {"unlock", "close"};

inline bool HasAccess(const Trace& trace) {
  for (const std::string& line : trace)
    if (line.rfind("open O_RDWR", 0) == 0) return true;
  return false;
}

// The whole trace of a board function from its own lines: accesses (and pause)
// between the taking of the board and its release, or, without any access, the
// lines alone and no lock.
inline Trace Held(const Trace& run) {
  return HasAccess(run) ? Concat({kTakeBoard, run, kReleaseBoard}) : run;
}

// A failing run's trace up to its failed step (or the step a signal cut short),
// with what the failure adds before its report: the board's release, or the close
// of the lock's descriptor alone where the lock was not taken yet.
inline Trace ReleasedAtFailure(const Trace& until_failure) {
  bool opened = false, taken = false;
  for (const std::string& line : until_failure) {
    if (line == kTakeBoard[0]) opened = true;
    if (line == kTakeBoard[1]) taken = true;
    if (line == kReleaseBoard[0]) return until_failure;  // released already
  }
  if (taken) return Concat({until_failure, kReleaseBoard});
  return opened ? Concat({until_failure, {"close"}}) : until_failure;
}

// A run that fails at a port access releases the board before its report.
inline Trace HeldUntilFailure(const Trace& run) { return ReleasedAtFailure(Concat({kTakeBoard, run})); }

// Lines joined with line feeds, so that a mismatch is shown as a diff.
inline std::string Lines(const Trace& trace) {
  std::string text;
  for (const std::string& line : trace) text += line + "\n";
  return text;
}

inline std::string Shown(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) {
    if (!text.empty()) text += ' ';
    text += '"';
    text += Escape(a);
    text += '"';
  }
  return text;
}

struct BoardCase {
  std::vector<std::string> args;  // function name and numbers
  std::string board;              // board file text
  Trace trace;                    // every access of the run, in order, without the lock
  std::string line;               // the result line without its line feed
  bool with_kdriof = false;       // also run kdriof and check its result file
};

class BoardTest : public BlackBox {
 protected:
  RunOptions OnBoard(Program p, const std::vector<std::string>& args,
                     const std::string& board) const {
    RunOptions o = Command(p, args);
    o.board = board;
    return o;
  }

  void Check(const BoardCase& c) const {
    SCOPED_TRACE("kdrio " + Shown(c.args) + " on the board \"" + Escape(c.board) + "\"");
    RunResult r = kdrtest::RunProgram(OnBoard(Program::kKdrio, c.args, c.board));
    ASSERT_TRUE(r.ran);
    EXPECT_OUTPUT(r, c.line + "\n");
    EXPECT_NO_STDERR(r);
    EXPECT_STATUS(r, 0);
    EXPECT_EQ(Lines(r.trace), Lines(Held(c.trace))) << "trace";
    if (!c.with_kdriof) return;

    SCOPED_TRACE("kdriof");
    std::remove(ResultFile().c_str());
    RunResult f = kdrtest::RunProgram(OnBoard(Program::kKdriof, c.args, c.board));
    ASSERT_TRUE(f.ran);
    EXPECT_OUTPUT(f, "");
    EXPECT_NO_STDERR(f);
    EXPECT_STATUS(f, 0);
    EXPECT_TRUE(FileHolds(ResultFile(), c.line + "\n"));
    EXPECT_EQ(Lines(f.trace), Lines(Held(c.trace))) << "trace";
  }

  void CheckAll(const std::vector<BoardCase>& cases) const {
    for (const BoardCase& c : cases) Check(c);
  }
};

}  // namespace kdrtest
