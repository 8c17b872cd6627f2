// kdr session against kdrio: the same requests on two live boards made from one
// board file answer exactly kdrio's lines, classified as results, in-band answers
// to numbers out of range, unknown names and failures, and the board sees the same
// reads and writes. A failure in the middle of a session is answered and the next
// request works.
#include <chrono>
#include <thread>

#include "blackbox/kdr_fixture.h"

namespace kdrtest {
namespace {

// Distinct bytes on every analog input, a pattern on the digital inputs and some
// outputs already on.
const std::string kBoard =
    "ea 0 = 0\nea 1 = 1\nea 2 = 128\nea 3 = 255\nea 4 = 0x41\nea 5 = 0x7f\nea 6 = 0x80\nea 7 = 0xfe\n"
    "eb 0 = on\neb 5 = on\neb 8 = on\neb 15 = on\nsb 1 = on\nsb 12 = on\n";

struct Request {
  std::string line;
  std::string kind;  // ok, invalid, unknown, fail
  std::string code;  // fail: the error code, or "-"
};

// The second line of kdrio's report and its class.
std::string FailureAnswer(const RunResult& r, const std::string& code) {
  const size_t first = r.err.find(' '), second = r.err.find(' ', first + 1);
  const size_t line_end = r.err.find('\n');
  if (first == std::string::npos || line_end == std::string::npos) return "(no report: " + Escape(r.err) + ")";
  std::string message = r.err.substr(line_end + 1);
  if (!message.empty() && message.back() == '\n') message.pop_back();
  return "fail " + r.err.substr(first + 1, second - first - 1) + " " + code + " " + message;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  for (size_t at = 0; at < line.size();) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string::npos) break;
    const size_t end = line.find_first_of(" \t", at);
    words.push_back(line.substr(at, end - at));
    at = end == std::string::npos ? line.size() : end;
  }
  return words;
}

class KdrSession : public KdrTest {};

TEST_F(KdrSession, EveryCommandAnswersExactlyWhatKdrioPrints) {
  const Request requests[] = {
      {"ea 0", "ok", ""}, {"stdea 3", "ok", ""}, {"ea 256", "ok", ""}, {"ea -1", "invalid", ""},
      {"ea 7.5", "invalid", ""}, {"ea", "invalid", ""}, {"nea 7", "ok", ""}, {"stdnea 8", "invalid", ""},
      {"ead 2", "ok", ""}, {"stdead 3", "ok", ""}, {"ead 1", "ok", ""}, {"ead 8", "invalid", ""},
      {"nead 7", "ok", ""}, {"stdnead -1", "invalid", ""}, {"sa 0 255", "ok", ""}, {"stdsa 1 0", "ok", ""},
      {"sa 0 256", "invalid", ""}, {"sa -1 3", "invalid", ""}, {"nsa 65537", "ok", ""},
      {"stdnsa 2", "invalid", ""}, {"rsa", "invalid", ""}, {"stdrsa 1e18", "invalid", ""},
      {"sad 0 4.5", "ok", ""}, {"stdsad 1 1.000135", "ok", ""}, {"sad 0 -0", "ok", ""},
      {"sad 0 9.000001", "invalid", ""}, {"sad 0 1e300", "invalid", ""}, {"nsad 1", "ok", ""},
      {"stdnsad 65537", "invalid", ""}, {"rsad 3", "invalid", ""}, {"stdrsad", "invalid", ""},
      {"eb 0", "ok", ""}, {"stdeb 15", "ok", ""}, {"eb 4294967297", "ok", ""}, {"eb 16", "invalid", ""},
      {"neb 15", "ok", ""}, {"stdneb 16", "invalid", ""}, {"sb 3 1", "ok", ""}, {"stdsb 3 2", "ok", ""},
      {"sb 12 0", "ok", ""}, {"sb 12 2", "ok", ""}, {"sb 9 5", "ok", ""}, {"stdsb 16 1", "invalid", ""},
      {"nsb 10", "ok", ""}, {"stdnsb 16", "invalid", ""}, {"rsb", "invalid", ""}, {"stdrsb 4", "invalid", ""},
      {"titre", "ok", ""}, {"stdtitre 5 6 7", "ok", ""}, {"detail", "ok", ""}, {"stddetail", "ok", ""},
      // The numbers as kdrio converts and rounds them, and what it refuses.
      {"ea x", "fail", "-"}, {"titre x", "fail", "-"}, {"foo abc", "fail", "-"}, {"ea 2,5", "fail", "-"},
      {"ea 1e400", "fail", "-"}, {"rsa 1e19", "fail", "-"}, {"sa 0 1e300", "fail", "-"},
      {"ea\t\t+.5e1", "ok", ""}, {"EA 0", "unknown", ""}, {"stdfoo", "unknown", ""}, {"", "unknown", ""},
      {"sb 3 2", "ok", ""},
  };
  const std::string kdrio_state = tmp_ / "kdrio.state", kdr_state = tmp_ / "kdr.state";
  std::string lines, expected;
  Trace kdrio_accesses;
  for (const Request& request : requests) {
    SCOPED_TRACE(request.line);
    lines += request.line + "\n";
    std::vector<std::string> args = Words(request.line);
    RunOptions o = Command(Program::kKdrio, args);
    o.board = kBoard;
    o.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.utf8", "KDRSIM_STATE=" + kdrio_state};
    o.probe_once = true;
    const RunResult r = RunProgram(o);
    const Trace accesses = BoardAccesses(r.trace);
    kdrio_accesses.insert(kdrio_accesses.end(), accesses.begin(), accesses.end());
    std::string answer;
    if (request.kind == "fail") {
      EXPECT_FALSE(r.err.empty()) << "kdrio reported nothing";
      answer = FailureAnswer(r, request.code);
    } else {
      EXPECT_STATUS(r, 0);
      EXPECT_NO_STDERR(r);
      if (request.kind == "unknown") {
        EXPECT_OUTPUT(r, "");
        answer = "unknown " + (args.empty() ? "" : args[0]);
      } else {
        answer = request.kind + " " + r.out.substr(0, r.out.size() - 1);
      }
    }
    expected += answer + "\n";
  }
  const RunResult session = Session(lines, kBoard, kdr_state);
  EXPECT_TRUE(BytesAre(session.out, expected));
  EXPECT_NO_STDERR(session);
  EXPECT_STATUS(session, 0);
  EXPECT_EQ(Lines(BoardAccesses(session.trace)), Lines(kdrio_accesses));
}

// The lock's descriptor and the device are opened once, before the first request,
// close-on-exec; each board function locks the board before its first access and
// unlocks it after its last, also when it fails in the middle.
TEST_F(KdrSession, AFailureInTheMiddleIsAnsweredAndTheNextRequestWorks) {
  const RunResult r = Session("eb 0\nea 2\nea 2\nsb 3 1\nnea 1\nsb 3 2\n",
                              "ea 2 = 128\neb 0 = on\nfail read 3 errno 5\nfail write 3 errno 13\n");
  EXPECT_OUTPUT(r,
                "ok 1\n"
                "fail EInOutError 5 Acc\xC3\xA8s au fichier refus\xC3\xA9.\n"
                "ok 128\n"
                "fail EInOutError 13 Erreur E/S 13.\n"
                "ok EA1\n"
                "ok 0\n");
  EXPECT_NO_STDERR(r);
  EXPECT_STATUS(r, 0);
  const Trace lock = {"lock LOCK_EX|LOCK_NB"}, unlock = {"lock LOCK_UN"};
  EXPECT_EQ(Lines(r.trace),
            Lines(Concat({{"open O_RDONLY|O_CLOEXEC", "open O_RDWR|O_CLOEXEC"}, lock, {"read 0x304 0x01"}, unlock,
                          // the second read fails: the board is released all the same
                          lock, {"write 0x300 0x01", "read 0x301 0x80", kPause, "read 0x301 FAIL errno=5"}, unlock,
                          lock, {"write 0x300 0x01", "read 0x301 0x80", kPause, "read 0x301 0x80"}, unlock,
                          // sb's write back fails: the byte read stays as it was
                          lock, {"read 0x303 0x00", "write 0x303 0x08 FAIL errno=13"}, unlock,
                          lock, {"read 0x303 0x00", "write 0x303 0x00"}, unlock})));
}

// A failed unlock: the lock's descriptor is closed, which surely drops the lock,
// and the board is locked through the kept device from then on. No new lock
// descriptor is opened, which a session that has given up its right could not do
// (the second lock open is refused here, as it would be). On the live board a lock
// left on the first descriptor would keep the device's own out: the answers show
// that it was dropped.
TEST_F(KdrSession, AFailedUnlockGivesTheBoardBackAndTheNextRequestsTakeItAgain) {
  const RunResult r =
      Session("sb 3 1\nsb 3 2\nsb 3 0\n", "fail lock 2 errno 5\nfail lockopen 2 errno 1\n", tmp_ / "board.state");
  EXPECT_OUTPUT(r, "ok 1\nok 1\nok 0\n");
  EXPECT_NO_STDERR(r);
  EXPECT_STATUS(r, 0);
  const Trace lock = {"lock LOCK_EX|LOCK_NB"}, unlock = {"lock LOCK_UN"};
  EXPECT_EQ(Lines(r.trace),
            Lines(Concat({{"open O_RDONLY|O_CLOEXEC", "open O_RDWR|O_CLOEXEC"}, lock, {"read 0x303 0x00", "write 0x303 0x08"},
                          {"lock LOCK_UN FAIL errno=5", "unlock", "close"},
                          lock, {"read 0x303 0x08", "write 0x303 0x08"}, unlock,
                          lock, {"read 0x303 0x08", "write 0x303 0x00"}, unlock})));
}

// A caller's timer slack survives the exec, and the settling pause is slept with the
// board held: the session sets its own, so that ten readings take their usual time
// and not up to the caller's half second each.
TEST_F(KdrSession, ACallersTimerSlackDoesNotLengthenTheReadings) {
  std::string requests, expected;
  for (int i = 0; i < 10; ++i) {
    requests += "ea 2\n";
    expected += "ok 128\n";
  }
  WriteFile(tmp_ / "requests", requests);
  RunOptions o = Kdr({"session"}, kBoard, "", tmp_ / "requests");
  o.timer_slack_ns = 500'000'000;
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = RunProgram(o);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_OUTPUT(r, expected);
  EXPECT_STATUS(r, 0);
  EXPECT_LT(seconds, 0.5) << "ten readings of a little over a millisecond each";
}

// Ctrl-Z in the middle of an operation: it is finished and the board given back
// before the session stops; after SIGCONT the next request is answered.
TEST_F(KdrSession, ASuspendIsTakenBetweenOperationsWithTheBoardGivenBack) {
  const std::string state = tmp_ / "board.state";
  WriteFile(tmp_ / "requests", "ea 1\nsb 7 2\n");
  const StoppedRun stopped =
      StopInTheMiddle(Kdr({"session"}, "ea 1 = 7\nhold read 2 1500\n", state, tmp_ / "requests"), state);
  ASSERT_TRUE(stopped.seen_stopped) << "the session never stopped";
  ASSERT_FALSE(stopped.trace_while_stopped.empty());
  EXPECT_EQ(stopped.trace_while_stopped.back(), "lock LOCK_UN") << Lines(stopped.trace_while_stopped);
  EXPECT_OUTPUT(stopped.kdrio, "0\n");
  EXPECT_LT(stopped.kdrio_seconds, 1.0) << "kdrio waited for the stopped session";
  EXPECT_OUTPUT(stopped.run, "ok 7\nok 0\n");
  EXPECT_STATUS(stopped.run, 0);
}

// The board held by another caller for longer than the 2 s a function waits: the
// request is answered with the busy failure, and the next one takes the board
// once the holder is done.
TEST_F(KdrSession, ABoardHeldTooLongIsAnsweredAsBusyAndTheSessionGoesOn) {
  const std::string state = tmp_ / "board.state";
  RunOptions holder = Command(Program::kKdrio, {"sb", "3", "1"});
  holder.board = "hold write 1 2600\n";
  holder.env.push_back("KDRSIM_STATE=" + state);
  RunResult held;
  std::thread run([&] { held = RunProgram(holder); });
  // The holder is seen holding before the session starts.
  for (int i = 0; i < 500 && ReadFile(state).value_or("").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const RunResult r = Session("sb 4 1\nsb 4 1\nsb 3 2\n", "", state);
  run.join();
  EXPECT_OUTPUT(held, "1\n");
  EXPECT_OUTPUT(r, "fail EInOutError 11 Erreur E/S 11.\nok 1\nok 1\n");
  EXPECT_NO_STDERR(r);
  EXPECT_STATUS(r, 0);
}

TEST_F(KdrSession, LinesItCannotTakeAreAnsweredAsErrors) {
  const std::string long_line(4097, '1');
  const RunResult r = Session("ea " + std::string(4093, '0') + "\n" + "ea " + long_line + "\n" +
                                  std::string(20000, 'x') + "\ntitre\nea 0\r\n" + std::string("ti\0tre\n", 7) +
                                  "ea " + std::string(4092, '0') + "\r\n" + "titre\r",
                              "");
  // A carriage return before the line feed ends the request, as a terminal of
  // another system sends it; it does not count against the 4096 bytes.
  EXPECT_OUTPUT(r, "ok 0\nerror request too long\nerror request too long\nok KDR\nok 0\n"
                   "error request holds a NUL byte\nok 0\nok KDR\n");
  EXPECT_NO_STDERR(r);
  EXPECT_STATUS(r, 0);
}

TEST_F(KdrSession, AFailingStandardOutputEndsTheSessionWithStatusOne) {
  WriteFile(tmp_ / "requests", "titre\ntitre\n");
  RunOptions o = Kdr({"session"}, "", "", tmp_ / "requests");
  o.out = Stream::kFile;
  o.out_file = "/dev/full";
  const RunResult r = RunProgram(o);
  EXPECT_STATUS(r, 1);
  EXPECT_TRUE(BytesAre(r.err, "kdr: session: standard output: No space left on device\n"));
}

TEST_F(KdrSession, VersionAndHelpAnswerWithoutTheBoard) {
  const RunResult version = RunProgram(Kdr({"--version"}, ""));
  EXPECT_OUTPUT(version, "kdr 1.1.0\n");
  EXPECT_STATUS(version, 0);
  EXPECT_TRUE(version.trace.empty());
  const RunResult help = RunProgram(Kdr({"--help"}, ""));
  EXPECT_EQ(help.out.rfind("Usage: kdr session\n", 0), 0u) << help.out;
  EXPECT_STATUS(help, 0);
  EXPECT_TRUE(help.trace.empty());
  const struct {
    std::vector<std::string> args;
    std::string message;
  } wrong[] = {
      {{}, "kdr: a subcommand is needed: session or sample (kdr --help tells more)\n"},
      {{"sessions"}, "kdr: unknown subcommand 'sessions' (kdr --help tells more)\n"},
      {{"session", "-x"}, "kdr: session takes no argument, not '-x' (kdr --help tells more)\n"},
  };
  for (const auto& w : wrong) {
    const RunResult r = RunProgram(Kdr(w.args, ""));
    EXPECT_OUTPUT(r, "");
    EXPECT_TRUE(BytesAre(r.err, w.message));
    EXPECT_STATUS(r, 2);
    EXPECT_TRUE(r.trace.empty());
  }
}


// A peer that streams its requests (here a file, read far ahead) gets its answers
// as they are made, not when its input runs dry: while the 1500th reading is held
// 2 s, the answers before it are already out.
TEST_F(KdrSession, StreamedRequestsAreAnsweredAsTheyGo) {
  RunOptions o = Kdr({}, "hold read 1500 2000\n");
  o.program = "/bin/sh";
  o.argv = {"sh", "-c",
            "yes 'eb 0' | head -n 2000 > requests; \"$0\" session < requests > answers & "
            "sleep 1; wc -l < answers; wait; wc -l < answers",
            bin_ + "/kdr"};
  const RunResult r = RunProgram(o);
  EXPECT_STATUS(r, 0);
  const std::vector<std::string> counts = SplitLines(r.out);
  ASSERT_EQ(counts.size(), 2u) << r.out;
  EXPECT_GE(std::stoi(counts[0]), 1400) << "answers out while the 1500th reading was held";
  EXPECT_EQ(std::stoi(counts[1]), 2000);
}
}  // namespace
}  // namespace kdrtest
