// kdr among kdrio runs on one live board: a session and a sample hold the board for
// each board function (a sample for each scan), so no reading answers another
// input and no read-modify-write of an output port undoes another caller's change.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "blackbox/kdr_fixture.h"

namespace kdrtest {
namespace {

class KdrLiveBoard : public KdrTest {
 protected:
  // The highest rate of a sample of these channels, as kdr names it when it refuses
  // a faster one.
  std::string TopRate(const std::string& channels) const {
    const RunResult r = RunProgram(Kdr({"sample", "-r", "1000000", channels}, ""));
    const size_t at = r.err.find("at most ");
    EXPECT_NE(at, std::string::npos) << r.err;
    if (at == std::string::npos) return "1";
    return r.err.substr(at + 8, r.err.find(' ', at + 8) - at - 8);
  }

  // The rate a sample reached, from its summary line.
  static double ReachedRate(const RunResult& r) {
    const size_t end = r.err.find(" Hz reached");
    const size_t start = r.err.rfind(' ', end - 1);
    EXPECT_NE(end, std::string::npos) << r.err;
    return end == std::string::npos ? 0 : std::atof(r.err.substr(start + 1, end - start - 1).c_str());
  }
};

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

// A fair board: beside a sample at its highest rate and a session fed requests back
// to back, which both give the board back and want it again at once, each kdrio run
// gets the board after the scan or the operation in hand, and the sample keeps most
// of its rate. The bounds are generous for a loaded machine: a holder that takes the
// board again at once keeps kdrio waiting until its 2 s are up.
TEST_F(KdrLiveBoard, AWaitingCallerGetsTheBoardAfterTheScanOrOperationInHand) {
  const std::string state = tmp_ / "board.state";
  const std::string board = "ea 0 = 0x41\n";
  const std::string top = TopRate("ead0-7");
  const double scan_seconds = 1 / std::atof(top.c_str());
  // The rate the sample reaches alone, on this machine at this moment.
  const double alone = ReachedRate(RunProgram(Kdr({"sample", "-r", top, "-t", "2", "ead0-7"}, board, state)));

  const std::string requests = tmp_ / "requests";
  ASSERT_EQ(mkfifo(requests.c_str(), 0600), 0);
  struct sigaction ignore = {}, saved;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);  // a session that ends early fails the test, not the feeder
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    const int fd = open(requests.c_str(), O_WRONLY | O_CLOEXEC);
    std::string chunk;
    for (int i = 0; i < 64; ++i) chunk += "eb 0\n";
    while (fd >= 0 && !done && write(fd, chunk.data(), chunk.size()) > 0) {
    }
    if (fd >= 0) close(fd);
  });
  RunResult session, sample;
  std::thread session_run([&] {
    RunOptions o = Kdr({"session"}, board, state, requests);
    o.timeout_ms = 60000;
    session = RunProgram(o);
  });
  std::thread sample_run([&] { sample = RunProgram(Kdr({"sample", "-r", top, "-t", "4", "ead0-7"}, board, state)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::vector<double> seconds;
  int wrong = 0;
  const auto loop_end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < loop_end) {
    RunOptions o = Command(Program::kKdrio, {"ea", "0"});
    o.board = board;
    o.env.push_back("KDRSIM_STATE=" + state);
    o.probe_once = true;
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = RunProgram(o);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (r.out != "65\n" || !r.err.empty() || !r.exited || r.exit_code != 0) ++wrong;
  }
  sample_run.join();
  done = true;
  feeder.join();
  session_run.join();
  sigaction(SIGPIPE, &saved, nullptr);

  EXPECT_EQ(wrong, 0) << "kdrio runs that failed, out of " << seconds.size();
  std::sort(seconds.begin(), seconds.end());
  ASSERT_FALSE(seconds.empty());
  // A run starts, waits for the scan in hand and reads: about a scan and a half
  // (unfair, runs take a tenth of a second or more, and the slowest most of 2 s).
  EXPECT_LT(seconds[seconds.size() / 2], 3 * scan_seconds + 0.015) << "the middle run, out of " << seconds.size();
  EXPECT_LT(seconds.back(), 0.25) << "the slowest run, out of " << seconds.size();
  EXPECT_STATUS(sample, 0);
  EXPECT_GE(ReachedRate(sample), 0.8 * alone) << sample.err;
  EXPECT_STATUS(session, 0);
  size_t answers = 0, others = 0;
  for (size_t at = 0; at < session.out.size(); at = session.out.find('\n', at) + 1) {
    ++answers;
    if (session.out.compare(at, 5, "ok 0\n") != 0) ++others;
  }
  EXPECT_EQ(others, 0u) << "session answers other than ok 0, out of " << answers;
  EXPECT_GT(answers, 100u) << "the session had its turns too";
}

}  // namespace
}  // namespace kdrtest
