// kdr among kdrio runs on one live board: a session and a sample hold the board for
// each board function (a sample for each scan), so no reading answers another
// input and no read-modify-write of an output port undoes another caller's change.
#include <atomic>
#include <thread>

#include "blackbox/kdr_fixture.h"

namespace kdrtest {
namespace {

class KdrLiveBoard : public KdrTest {};

// Inputs 1 and 2 share a select port and a data port; outputs 0, 1 and 2 share the
// port 0x303, which a sample of sb2 reads and writes back at every scan.
TEST_F(KdrLiveBoard, SessionAndSampleAmongKdrioRunsNeverSplitAnOperation) {
  const std::string state = tmp_ / "board.state";
  const std::string board = "ea 1 = 0x41\nea 2 = 0x42\nsb 2 = on\n";
  constexpr int kRounds = 15;
  std::atomic<int> wrong{0};
  std::thread kdrio_loop([&] {
    for (int i = 0; i < kRounds; ++i) {
      for (const auto& [args, answer] : std::vector<std::pair<std::vector<std::string>, std::string>>{
               {{"ea", "2"}, "66\n"}, {{"sb", "0", "1"}, "1\n"}, {{"sb", "0", "2"}, "1\n"},
               {{"sb", "0", "0"}, "0\n"}, {{"sb", "0", "2"}, "0\n"}}) {
        RunOptions o = Command(Program::kKdrio, args);
        o.board = board;
        o.env.push_back("KDRSIM_STATE=" + state);
        o.probe_once = true;
        const RunResult r = RunProgram(o);
        if (r.out != answer) ++wrong;
      }
    }
  });
  std::string requests, expected;
  for (int i = 0; i < 20 * kRounds; ++i) {
    requests += "ea 1\nsb 1 1\nsb 1 2\nsb 1 0\nsb 1 2\n";
    expected += "ok 65\nok 1\nok 1\nok 0\nok 0\n";
  }
  WriteFile(tmp_ / "requests", requests);
  RunResult session, sample;
  std::thread session_run([&] { session = RunProgram(Kdr({"session"}, board, state, tmp_ / "requests")); });
  std::thread sample_run([&] { sample = RunProgram(Kdr({"sample", "-r", "300", "-n", "300", "ea1,sb2"}, board, state)); });
  kdrio_loop.join();
  session_run.join();
  sample_run.join();
  EXPECT_EQ(wrong.load(), 0) << "kdrio answers that another caller's operation changed";
  EXPECT_TRUE(BytesAre(session.out, expected));
  EXPECT_STATUS(session, 0);
  EXPECT_STATUS(sample, 0);
  int records = 0, off = 0;
  for (size_t at = sample.out.find('\n') + 1; at < sample.out.size(); at = sample.out.find('\n', at) + 1) {
    const std::string line = sample.out.substr(at, sample.out.find('\n', at) - at);
    ++records;
    if (line.substr(line.size() - 5) != ",65,1") ++off;
  }
  EXPECT_EQ(records, 300);
  EXPECT_EQ(off, 0) << "records that read another input or lost output 2";
  // The outputs as the loops left them: 0 and 1 off, 2 on.
  const RunResult end = Session("sb 0 2\nsb 1 2\nsb 2 2\n", board, state);
  EXPECT_OUTPUT(end, "ok 0\nok 0\nok 1\n");
}

}  // namespace
}  // namespace kdrtest
