// A port access that fails at any of its four steps ends the run there: the
// EInOutError report with the step's code, status 1, no result, no access after the
// failed step, and kdriof's result file left empty. So does a failure to take the
// board, before any access.
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>

#include "blackbox/board_cases.h"

namespace kdrtest {
namespace {

// Analog input 0 on an empty board, as the accesses appear in the trace; the
// indices are where each access starts and where a step lies within it.
const Trace kReadingOfInput0 = AnalogReading(0x300, 0x04, 0x00, 0x00);
constexpr size_t kSelect = 0, kDiscard = 4, kAnswer = 9;  // the pause is line 8
constexpr size_t kOpen = 0, kSeek = 1, kTransfer = 2, kClose = 3;

// The reading up to the step `at`, whose line is replaced by the failed one.
Trace ReadingFailedAt(size_t at, const std::string& failed_line) {
  Trace t(kReadingOfInput0.begin(), kReadingOfInput0.begin() + static_cast<std::ptrdiff_t>(at));
  t.push_back(failed_line);
  return t;
}

const char kDenied[] = "Acc\xC3\xA8s au fichier refus\xC3\xA9";
const char kDeniedInC[] = "Acc?s au fichier refus?";
const char kPastEnd[] = "Lecture au-del\xC3\xA0 de la fin de fichier";
const char kPastEndInC[] = "Lecture au-del? de la fin de fichier";

struct FailureCase {
  std::vector<std::string> args;
  std::string board;
  Trace trace;          // ends with the failed step; the board's taking is added
  std::string message;  // second line of the report, without its full stop
  const char* locale = "C.utf8";
};

class PortFailures : public BoardTest {
 protected:
  void CheckFailure(const FailureCase& c) {
    for (Program p : kBothPrograms) {
      SCOPED_TRACE(std::string(NameOf(p)) + " " + Shown(c.args) + " under " + c.locale +
                   " on the board \"" + Escape(c.board) + "\"");
      std::remove(ResultFile().c_str());
      RunOptions o = OnBoard(p, c.args, c.board);
      UseLocale(&o, c.locale);
      RunResult r = kdrtest::RunProgram(o);
      ASSERT_TRUE(r.ran);
      EXPECT_REPORT(r, "EInOutError", NameOf(p), c.message);
      EXPECT_STATUS(r, 1);
      EXPECT_OUTPUT(r, "");
      EXPECT_EQ(Lines(r.trace), Lines(HeldUntilFailure(c.trace))) << "trace";
      if (p == Program::kKdriof) {
        EXPECT_TRUE(FileHolds(ResultFile(), ""));
      }
    }
  }
};

TEST_F(PortFailures, AnalogReadingStopsAtTheFailedStepOfEachAccess) {
  const std::vector<std::string> ea0 = {"ea", "0"};
  const FailureCase cases[] = {
      // The select write.
      {ea0, "fail open 1 errno 13", ReadingFailedAt(kSelect + kOpen, "open O_RDWR FAIL errno=13"),
       "Erreur E/S 13"},
      {ea0, "fail open 1 errno 2", ReadingFailedAt(kSelect + kOpen, "open O_RDWR FAIL errno=2"),
       "Fichier introuvable"},
      {ea0, "fail seek 1 errno 22", ReadingFailedAt(kSelect + kSeek, "seek 0x300 FAIL errno=22"),
       "Erreur E/S 22"},
      {ea0, "fail write 1 errno 28",
       ReadingFailedAt(kSelect + kTransfer, "write 0x300 0x04 FAIL errno=28"), "Erreur E/S 28"},
      {ea0, "fail close 1 errno 4", ReadingFailedAt(kSelect + kClose, "close FAIL errno=4"),
       "Trop de fichiers ouverts"},
      // The discarded read.
      {ea0, "fail open 2 errno 13", ReadingFailedAt(kDiscard + kOpen, "open O_RDWR FAIL errno=13"),
       "Erreur E/S 13"},
      {ea0, "fail open 2 errno 2", ReadingFailedAt(kDiscard + kOpen, "open O_RDWR FAIL errno=2"),
       "Fichier introuvable"},
      {ea0, "fail seek 2 errno 22", ReadingFailedAt(kDiscard + kSeek, "seek 0x301 FAIL errno=22"),
       "Erreur E/S 22"},
      {ea0, "fail read 1 errno 5", ReadingFailedAt(kDiscard + kTransfer, "read 0x301 FAIL errno=5"),
       kDenied},
      {ea0, "fail read 1 short", ReadingFailedAt(kDiscard + kTransfer, "read 0x301 FAIL short"),
       kPastEnd},
      {ea0, "fail close 2 errno 4", ReadingFailedAt(kDiscard + kClose, "close FAIL errno=4"),
       "Trop de fichiers ouverts"},
      // The answering read, after the pause.
      {ea0, "fail open 3 errno 13", ReadingFailedAt(kAnswer + kOpen, "open O_RDWR FAIL errno=13"),
       "Erreur E/S 13"},
      {ea0, "fail open 3 errno 2", ReadingFailedAt(kAnswer + kOpen, "open O_RDWR FAIL errno=2"),
       "Fichier introuvable"},
      {ea0, "fail seek 3 errno 22", ReadingFailedAt(kAnswer + kSeek, "seek 0x301 FAIL errno=22"),
       "Erreur E/S 22"},
      {ea0, "fail read 2 errno 5", ReadingFailedAt(kAnswer + kTransfer, "read 0x301 FAIL errno=5"),
       kDenied},
      {ea0, "fail read 2 short", ReadingFailedAt(kAnswer + kTransfer, "read 0x301 FAIL short"),
       kPastEnd},
      {ea0, "fail close 3 errno 4", ReadingFailedAt(kAnswer + kClose, "close FAIL errno=4"),
       "Trop de fichiers ouverts"},
      // Under the C locale each accented letter becomes one question mark.
      {ea0, "fail read 1 errno 5", ReadingFailedAt(kDiscard + kTransfer, "read 0x301 FAIL errno=5"),
       kDeniedInC, "C"},
      {ea0, "fail read 2 short", ReadingFailedAt(kAnswer + kTransfer, "read 0x301 FAIL short"),
       kPastEndInC, "C"},
  };
  for (const FailureCase& c : cases) CheckFailure(c);
}

TEST_F(PortFailures, OtherCommandsStopAtTheFailedStepToo) {
  const FailureCase cases[] = {
      // A failed read of the output port means nothing is written.
      {{"sb", "3", "1"}, "fail read 1 errno 5",
       {"open O_RDWR", "seek 0x303", "read 0x303 FAIL errno=5"}, kDenied},
      {{"sb", "12", "0"}, "fail open 1 errno 13", {"open O_RDWR FAIL errno=13"}, "Erreur E/S 13"},
      {{"sb", "3", "1"}, "fail write 1 errno 28",
       Concat({ReadAccess(0x303, 0x00), {"open O_RDWR", "seek 0x303", "write 0x303 0x08 FAIL errno=28"}}),
       "Erreur E/S 28"},
      {{"sb", "3", "1"}, "fail close 2 errno 4",
       Concat({ReadAccess(0x303, 0x00), {"open O_RDWR", "seek 0x303", "write 0x303 0x08", "close FAIL errno=4"}}),
       "Trop de fichiers ouverts"},
      {{"eb", "9"}, "fail read 1 short", {"open O_RDWR", "seek 0x314", "read 0x314 FAIL short"},
       kPastEnd},
      {{"sa", "1", "7"}, "fail write 1 errno 5",
       {"open O_RDWR", "seek 0x312", "write 0x312 0x07 FAIL errno=5"}, kDenied},
      {{"sad", "0", "9"}, "fail seek 1 errno 22", {"open O_RDWR", "seek 0x302 FAIL errno=22"},
       "Erreur E/S 22"},
      {{"stdead", "5"}, "fail open 1 errno 2", {"open O_RDWR FAIL errno=2"}, "Fichier introuvable"},
  };
  for (const FailureCase& c : cases) CheckFailure(c);
}

// The lock descriptor's open is refused as the access's open would be: the run ends
// with the report that open gives today, before any access.
TEST_F(PortFailures, ARefusedLockOpenGivesTheReportOfARefusedAccessOpen) {
  const std::vector<std::string> commands[] = {{"ea", "0"}, {"sb", "3", "1"}, {"eb", "9"}, {"sad", "1", "2"}};
  for (const char* error : {"13", "1", "2"}) {
    for (const std::vector<std::string>& args : commands) {
      for (Program p : kBothPrograms) {
        SCOPED_TRACE(std::string(NameOf(p)) + " " + Shown(args) + ", errno " + error);
        RunOptions o = OnBoard(p, args, std::string("fail open 1 errno ") + error + "\n");
        UseLocale(&o, "C.utf8");
        const RunResult access = kdrtest::RunProgram(o);
        std::remove(ResultFile().c_str());
        o.board = std::string("fail lockopen 1 errno ") + error + "\n";
        const RunResult lock = kdrtest::RunProgram(o);
        ASSERT_TRUE(access.ran && lock.ran);
        EXPECT_STATUS(lock, 1);
        EXPECT_OUTPUT(lock, "");
        // The same report but for the point of detection on its first line.
        const std::string message = access.err.substr(access.err.find('\n') + 1);
        EXPECT_TRUE(BytesAre(lock.err.substr(lock.err.find('\n') + 1), message));
        EXPECT_REPORT(lock, "EInOutError", NameOf(p), message.substr(0, message.size() - 2));
        EXPECT_EQ(Lines(lock.trace), "open O_RDONLY|O_CLOEXEC FAIL errno=" + std::string(error) + "\n");
        if (p == Program::kKdriof) {
          EXPECT_TRUE(FileHolds(ResultFile(), ""));
        }
      }
    }
  }
}

TEST_F(PortFailures, ALockThatFailsEndsTheRunBeforeAnyAccess) {
  const struct {
    std::vector<std::string> args;
    const char* error;
    const char* message;
  } cases[] = {
      {{"ea", "0"}, "37", "Erreur E/S 37"},
      {{"sb", "12", "0"}, "22", "Erreur E/S 22"},
      {{"stdeb", "3"}, "9", "Erreur E/S 9"},
  };
  for (const auto& c : cases) {
    for (Program p : kBothPrograms) {
      SCOPED_TRACE(std::string(NameOf(p)) + " " + Shown(c.args) + ", lock errno " + c.error);
      std::remove(ResultFile().c_str());
      RunOptions o = OnBoard(p, c.args, std::string("fail lock 1 errno ") + c.error + "\n");
      UseLocale(&o, "C.utf8");
      const RunResult r = kdrtest::RunProgram(o);
      ASSERT_TRUE(r.ran);
      EXPECT_REPORT(r, "EInOutError", NameOf(p), c.message);
      EXPECT_STATUS(r, 1);
      EXPECT_OUTPUT(r, "");
      EXPECT_EQ(Lines(r.trace), Lines({"open O_RDONLY|O_CLOEXEC",
                                       std::string("lock LOCK_EX|LOCK_NB FAIL errno=") + c.error, "close"}));
      if (p == Program::kKdriof) {
        EXPECT_TRUE(FileHolds(ResultFile(), ""));
      }
    }
  }
}

// An interrupted try, or a board found busy, is tried again; the run then goes on
// as any other.
TEST_F(PortFailures, ALockTryInterruptedOrBusyIsTriedAgain) {
  const Trace reading = AnalogReading(0x300, 0x04, 0x00, 0x00);
  const struct {
    const char* board;
    Trace tries;  // the lock lines before the one that takes the board
  } cases[] = {
      {"fail lock 1 errno 4\n", {"lock LOCK_EX|LOCK_NB FAIL errno=4"}},
      {"fail lock 1 errno 11\n", {"lock LOCK_EX|LOCK_NB FAIL errno=11"}},
      {"fail lock 1 errno 11\nfail lock 2 errno 4\nfail lock 3 errno 11\n",
       {"lock LOCK_EX|LOCK_NB FAIL errno=11", "lock LOCK_EX|LOCK_NB FAIL errno=4",
        "lock LOCK_EX|LOCK_NB FAIL errno=11"}},
  };
  for (const auto& c : cases) {
    for (Program p : kBothPrograms) {
      SCOPED_TRACE(std::string(NameOf(p)) + " ea 0 on the board \"" + Escape(c.board) + "\"");
      std::remove(ResultFile().c_str());
      const RunResult r = kdrtest::RunProgram(OnBoard(p, {"ea", "0"}, c.board));
      ASSERT_TRUE(r.ran);
      EXPECT_STATUS(r, 0);
      EXPECT_NO_STDERR(r);
      EXPECT_EQ(Answer(p, r), "0\n");
      EXPECT_EQ(Lines(r.trace), Lines(Concat({{"open O_RDONLY|O_CLOEXEC"}, c.tries, {"lock LOCK_EX|LOCK_NB"},
                                              reading, kReleaseBoard})));
    }
  }
}

// The lock's descriptor is closed after the last access, and the kernel frees it and
// the lock even when close reports an error: the operation is done, its answer stands.
TEST_F(PortFailures, AFailedCloseOfTheLockLeavesTheAnswer) {
  for (Program p : kBothPrograms) {
    SCOPED_TRACE(NameOf(p));
    std::remove(ResultFile().c_str());
    const RunResult r = kdrtest::RunProgram(OnBoard(p, {"sb", "3", "1"}, "fail close 3 errno 5\n"));
    ASSERT_TRUE(r.ran);
    EXPECT_STATUS(r, 0);
    EXPECT_NO_STDERR(r);
    EXPECT_EQ(Answer(p, r), "1\n");
    Trace expected = Held(DigitalChange(0x303, 0x00, 0x08));
    expected.back() = "close FAIL errno=5";
    EXPECT_EQ(Lines(r.trace), Lines(expected));
  }
}

// Only a failure of the one-byte write is reported: a write that moves nothing
// passes, and the run goes on as if the byte had been written.
TEST_F(PortFailures, AShortWriteIsNotReported) {
  CheckAll({
      {{"sa", "1", "7"}, "fail write 1 short",
       {"open O_RDWR", "seek 0x312", "write 0x312 0x07 FAIL short", "close"}, "7", true},
      {{"sb", "3", "1"}, "fail write 1 short",
       Concat({ReadAccess(0x303, 0x00), {"open O_RDWR", "seek 0x303", "write 0x303 0x08 FAIL short", "close"}}),
       "1", true},
  });
}

// Where there is no port device at all, the first access finds no file. Never run
// where /dev/port exists: there it is the real board.
TEST_F(PortFailures, WithoutTheSimulatorThereIsNoPortDevice) {
  struct stat st;
  if (lstat("/dev/port", &st) == 0 || errno != ENOENT)
    GTEST_SKIP() << "/dev/port exists here; no board command runs without the simulator";
  for (Program p : kBothPrograms) {
    SCOPED_TRACE(NameOf(p));
    std::remove(ResultFile().c_str());
    RunOptions o = Command(p, {"ea", "0"});
    o.board.reset();
    RunResult r = kdrtest::RunProgram(o);
    ASSERT_TRUE(r.ran);
    EXPECT_REPORT(r, "EInOutError", NameOf(p), "Fichier introuvable");
    EXPECT_STATUS(r, 1);
    EXPECT_OUTPUT(r, "");
    if (p == Program::kKdriof) {
      EXPECT_TRUE(FileHolds(ResultFile(), ""));
    }
  }
}

}  // namespace
}  // namespace kdrtest
