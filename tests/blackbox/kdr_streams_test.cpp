// kdr's standard streams under pressure: a session's input that fails, an output
// that takes only part of an answer or whose reader goes away, streams left in
// non-blocking mode by the caller or closed at the start, signals after a failure,
// a kept device that returns no byte, and words far longer than any buffer, quoted
// whole.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "blackbox/kdr_fixture.h"

namespace kdrtest {
namespace {

class KdrStreams : public KdrTest {
 protected:
  // A session fed from a FIFO the test writes, `request` first; it waits for the
  // next one when this returns with its process id (0: never seen waiting).
  pid_t StartSession(const std::string& request, const std::string& board) {
    const std::string fifo = tmp_ / "requests";
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    RunOptions o = Kdr({"session"}, board, "", fifo);
    run_ = std::thread([this, o] { result_ = RunProgram(o); });
    writer_ = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(writer_, 0);
    EXPECT_EQ(write(writer_, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    return FindHeldChild("kdr", SYS_read);
  }

  const RunResult& EndSession() {
    close(writer_);
    run_.join();
    return result_;
  }

  // A Python script that runs kdr with the descriptor given in non-blocking mode.
  RunOptions Python(const std::string& script) const {
    RunOptions o = Kdr({}, "");
    o.program = "/usr/bin/python3";
    o.argv = {"python3", "-c", script, bin_ + "/kdr"};
    return o;
  }

  std::thread run_;
  RunResult result_;
  int writer_ = -1;
};

TEST_F(KdrStreams, AFailingStandardInputEndsTheSessionWithStatusOne) {
  // A directory opens for reading, and every read of it fails.
  const RunResult r = RunProgram(Kdr({"session"}, "", "", "/"));
  EXPECT_OUTPUT(r, "");
  EXPECT_TRUE(BytesAre(r.err, "kdr: session: standard input: Is a directory\n"));
  EXPECT_STATUS(r, 1);
}

// An output that takes three bytes a call: each answer is finished, line feed
// included, and the next one starts after it.
TEST_F(KdrStreams, AnAnswerTakenInPartIsFinished) {
  WriteFile(tmp_ / "requests", "titre\ndetail\nea 0\n");
  RunOptions o = Kdr({"session"}, "", "", tmp_ / "requests");
  // Before the simulated board's library, whose write goes straight to the kernel.
  o.program = "/bin/sh";
  o.argv = {"sh", "-c", "LD_PRELOAD=\"$1:$LD_PRELOAD\" exec \"$0\" session", bin_ + "/kdr",
            KDR_TEST_SHORT_WRITES_LIBRARY};
  o.env.push_back("KDRTEST_WRITE_CHUNK=3");
  o.count_writes = true;
  const RunResult r = RunProgram(o);
  EXPECT_OUTPUT(r, "ok KDR\nok " + kDetail + "\nok 0\n");
  EXPECT_GT(r.out_writes.size(), 10u) << "the writes were not cut: the check shows nothing";
  EXPECT_STATUS(r, 0);
}

TEST_F(KdrStreams, AReaderThatGoesAwayEndsTheSessionWithStatusOne) {
  RunOptions o = Kdr({}, "");
  o.program = "/bin/sh";
  o.argv = {"sh", "-c", "{ yes titre | \"$0\" session; echo \"status $?\" >&2; } | head -n 3 >/dev/null",
            bin_ + "/kdr"};
  const RunResult r = RunProgram(o);
  EXPECT_STATUS(r, 0);
  EXPECT_TRUE(BytesAre(r.err, "kdr: session: standard output: Broken pipe\nstatus 1\n"));
}

// Standard input and output in non-blocking mode, as a caller may leave a shared
// pipe: a read that finds nothing yet, and an answer the full pipe cannot take
// yet, wait until the pipe is ready.
TEST_F(KdrStreams, NonBlockingStreamsAreWaitedOn) {
  const std::string script = R"(
import os, subprocess, sys, time
requests_read, requests_write = os.pipe()
answers_read, answers_write = os.pipe()
os.set_blocking(requests_read, False)
os.set_blocking(answers_write, False)
kdr = subprocess.Popen([sys.argv[1]] + sys.argv[2:], stdin=requests_read, stdout=answers_write)
os.close(requests_read)
os.close(answers_write)
time.sleep(0.3)  # the first read finds nothing
os.write(requests_write, b"titre\n" * 20000)  # some 140 kB of answers: more than the pipe holds
time.sleep(0.3)
os.close(requests_write)
answers = b""
while True:
    chunk = os.read(answers_read, 65536)
    if not chunk:
        break
    answers += chunk
print(kdr.wait(), answers == b"ok KDR\n" * 20000, len(answers))
)";
  RunOptions o = Python(script);
  o.argv.push_back("session");
  const RunResult r = RunProgram(o);
  EXPECT_OUTPUT(r, "0 True 140000\n");
  EXPECT_NO_STDERR(r);
}

TEST_F(KdrStreams, ANonBlockingOutputOfSampleIsWaitedOn) {
  const std::string script = R"(
import os, subprocess, sys, time
records_read, records_write = os.pipe()
os.set_blocking(records_write, False)
kdr = subprocess.Popen([sys.argv[1]] + sys.argv[2:], stdout=records_write, stderr=subprocess.DEVNULL)
os.close(records_write)
time.sleep(0.5)  # the pipe fills
records = b""
while True:
    chunk = os.read(records_read, 65536)
    if not chunk:
        break
    records += chunk
lines = records.decode().splitlines()
print(kdr.wait(), len(lines), lines[-1].split(",")[0])
)";
  RunOptions o = Python(script);
  o.board = "";
  o.argv.insert(o.argv.end(), {"sample", "-r", "5000", "-n", "10000", "eb0"});
  const RunResult r = RunProgram(o);
  EXPECT_OUTPUT(r, "0 10001 9999\n");
  EXPECT_NO_STDERR(r);
}

// The failure path blocks the signals it catches while it runs; once the failure is
// answered they end the session again.
TEST_F(KdrStreams, AfterAFailureIsAnsweredInterruptAndQuitStillEndTheSession) {
  for (int signal : {SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal));
    unlink((tmp_ / "requests").c_str());
    const pid_t pid = StartSession("ea x\nea 0\n", "");
    ASSERT_NE(pid, 0) << "the session was never seen waiting";
    EXPECT_EQ(kill(pid, signal), 0);
    const RunResult& r = EndSession();
    EXPECT_KILLED_BY(r, signal);
    EXPECT_OUTPUT(r, "fail EConvertError - 'x' n'est pas une valeur en virgule flottante correcte.\nok 0\n");
  }
}

// Closed at the start, standard input and output are /dev/null: the port device's
// descriptors cannot take their numbers, so no answer reaches the board.
TEST_F(KdrStreams, ClosedStandardStreamsAreNullAndNoAnswerReachesTheBoard) {
  WriteFile(tmp_ / "requests", "sb 3 1\nea 0\ntitre\nnsb 3\n");
  RunOptions o = Kdr({"session"}, "", "", tmp_ / "requests");
  const RunResult seen = RunProgram(o);
  EXPECT_OUTPUT(seen, "ok 1\nok 0\nok KDR\nok SB3\n");
  o.out = Stream::kClosed;
  RunResult r = RunProgram(o);
  EXPECT_STATUS(r, 0);
  EXPECT_NO_STDERR(r);
  EXPECT_EQ(Lines(BoardAccesses(r.trace)), Lines(BoardAccesses(seen.trace)));
  o.in = Stream::kClosed;
  o.out = Stream::kCapture;
  r = RunProgram(o);
  EXPECT_STATUS(r, 0);
  EXPECT_OUTPUT(r, "");
  EXPECT_TRUE(BoardAccesses(r.trace).empty()) << Lines(r.trace);
}

TEST_F(KdrStreams, AKeptDeviceThatReturnsNoByteIsTheShortRead) {
  const RunResult r = Session("ea 0\nea 0\n", "fail read 1 short\n");
  EXPECT_OUTPUT(r, "fail EInOutError 100 Lecture au-del\xC3\xA0 de la fin de fichier.\nok 0\n");
  EXPECT_STATUS(r, 0);
}

// Words of thousands of bytes: quoted whole in answers and in messages.
TEST_F(KdrStreams, LongWordsAreQuotedWhole) {
  const std::string word(4093, 'x'), name(4096, 'y');
  const RunResult session = Session("ea " + word + "\n" + name + "\n", "");
  EXPECT_OUTPUT(session, "fail EConvertError - '" + word + "' n'est pas une valeur en virgule flottante correcte.\n"
                         "unknown " + name + "\n");
  const std::string letters(2000, 'a'), path = tmp_ / std::string(2000, 'p');
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"session", letters}, "kdr: session takes no argument, not '" + letters + "' (kdr --help tells more)\n"},
      {{letters}, "kdr: unknown subcommand '" + letters + "' (kdr --help tells more)\n"},
      {{"sample", "-" + letters, "eb0"}, "kdr: unknown option '-" + letters + "' (kdr --help tells more)\n"},
      {{"sample", "-r", letters, "eb0"},
       "kdr: -r takes a rate in scans a second above 0, not '" + letters + "' (kdr --help tells more)\n"},
      {{"sample", "--format=" + letters, "eb0"}, "kdr: --format takes csv or jsonl, not '" + letters +
                                                     "' (kdr --help tells more)\n"},
      {{"sample", "-n1", "-o", path, "eb0"}, "kdr: sample: cannot open " + path + ": File name too long\n"},
      {{"sample", "eb0,ead" + letters}, "kdr: no such channel 'ead" + letters +
                                            "': the channels are ead0-ead7, ea0-ea7, eb0-eb15 and sb0-sb15 "
                                            "(kdr --help tells more)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 40));
    const RunResult r = RunProgram(Kdr(c.args, ""));
    EXPECT_TRUE(BytesAre(r.err, c.message));
    EXPECT_OUTPUT(r, "");
  }
}

}  // namespace
}  // namespace kdrtest
