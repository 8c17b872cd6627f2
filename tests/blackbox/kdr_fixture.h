// Common ground of the tests of kdr: runs of kdr and of kdrio on live simulated
// boards made from one board file, and the port accesses of a trace without the
// lines that differ by design between the two (kdrio opens, seeks and closes the
// device at every access; kdr opens it once and reads and writes at an offset).
#pragma once

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/board_cases.h"

namespace kdrtest {

// The comma-separated fields of a record line.
inline std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  for (size_t at = 0;;) {
    const size_t end = line.find(',', at);
    fields.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return fields;
    at = end + 1;
  }
}

// The reads, writes and pauses of a trace, in order: what the board saw.
inline Trace BoardAccesses(const Trace& trace) {
  Trace kept;
  for (const std::string& line : trace) {
    const std::string rest = line.substr(line.find(": ") == std::string::npos ? 0 : line.find(": ") + 2);
    if (rest.rfind("read ", 0) == 0 || rest.rfind("write ", 0) == 0 || rest.rfind("pause ", 0) == 0)
      kept.push_back(rest);
  }
  return kept;
}

class KdrTest : public BlackBox {
 protected:
  KdrTest() { MakeSymlink(KdrPath(), bin_ + "/kdr"); }

  // kdr with its arguments on the board file given, standard input from the file
  // `input` (none: /dev/null), on the live board `state` when it is not empty.
  RunOptions Kdr(const std::vector<std::string>& args, const std::string& board, const std::string& state = "",
                 const std::string& input = "") const {
    RunOptions o;
    o.argv = {bin_ + "/kdr"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.utf8"};
    if (!state.empty()) o.env.push_back("KDRSIM_STATE=" + state);
    o.cwd = tmp_.path();
    o.board = board;
    if (!input.empty()) {
      o.in = Stream::kFile;
      o.in_file = input;
    }
    return o;
  }

  // Ctrl-Z (SIGTSTP) sent to a kdr run on the live board `state` while its board
  // file holds its second read, inside its first board operation; SIGCONT once it
  // is seen stopped and a kdrio has been run on the same board meanwhile.
  struct StoppedRun {
    RunResult run;
    bool seen_stopped = false;
    Trace trace_while_stopped;
    RunResult kdrio;  // sb 7 2, while the run is stopped
    double kdrio_seconds = 0;
  };
  StoppedRun StopInTheMiddle(RunOptions o, const std::string& state) const {
    StoppedRun stopped;
    o.trace_file = tmp_ / "stopped.trace";
    o.own_process_group = true;  // the kernel ignores SIGTSTP in an orphaned group
    o.send.signal = SIGTSTP;
    o.send.when_trace_line = "hold read 2";
    o.timeout_ms = 30000;
    std::thread run([&] { stopped.run = RunProgram(o); });
    const pid_t pid = FindStoppedChild("kdr");
    if (pid != 0) {
      stopped.seen_stopped = true;
      stopped.trace_while_stopped = SplitLines(ReadFile(o.trace_file).value_or(""));
      RunOptions kdrio = Command(Program::kKdrio, {"sb", "7", "2"});
      kdrio.env.push_back("KDRSIM_STATE=" + state);
      const auto start = std::chrono::steady_clock::now();
      stopped.kdrio = RunProgram(kdrio);
      stopped.kdrio_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      kill(pid, SIGCONT);
    }
    run.join();
    return stopped;
  }

  // A session given these request lines.
  RunResult Session(const std::string& requests, const std::string& board, const std::string& state = "") const {
    const std::string input = tmp_ / "requests";
    WriteFile(input, requests);
    return RunProgram(Kdr({"session"}, board, state, input));
  }
};

}  // namespace kdrtest
