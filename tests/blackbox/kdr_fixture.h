// Common ground of the tests of kdr: runs of kdr and of kdrio on live simulated
// boards made from one board file, and the port accesses of a trace without the
// lines that differ by design between the two (kdrio opens, seeks and closes the
// device at every access; kdr opens it once and reads and writes at an offset).
#pragma once

#include <string>
#include <vector>

#include "blackbox/board_cases.h"

namespace kdrtest {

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

  // A session given these request lines.
  RunResult Session(const std::string& requests, const std::string& board, const std::string& state = "") const {
    const std::string input = tmp_ / "requests";
    WriteFile(input, requests);
    return RunProgram(Kdr({"session"}, board, state, input));
  }
};

}  // namespace kdrtest
