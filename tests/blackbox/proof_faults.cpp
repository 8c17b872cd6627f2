// Every step of every port access of every board command, failed in turn on the
// simulated board. Each command is first run clean to learn its accesses; then the
// board's taking fails at its open and at its lock, and each step of each access
// fails once (open, seek, the transfer, a short read, close),
// each with an error code of its own, and the run must end right there: the
// EInOutError report with the message of that code, status 1, the accesses of the
// clean run up to the failed step and nothing after it, no result at all.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ostream>

#include "blackbox/board_cases.h"

namespace kdrtest {
namespace {

// Every port that the commands read holds a byte of its own, so that the trace
// shows which byte crossed which port.
const char kBoard[] =
    "port 0x301 = 0x5a\n"
    "port 0x311 = 0xa5\n"
    "port 0x303 = 0x36\n"
    "port 0x313 = 0xc9\n"
    "port 0x304 = 0x08\n"
    "port 0x314 = 0x10\n";

const char kEarlier[] = "line of an earlier run\n";

// One complete port access as the clean run traced it.
struct Access {
  size_t open_line;  // index of its open in the clean trace
  std::string port;  // as traced, e.g. "0x303"
  bool is_read;
  std::string transfer;  // its transfer line, e.g. "write 0x303 0x3e"
};

// Splits a clean trace into its accesses. The trace must take the board first and
// release it last, and every line between must belong to a complete access (open
// read-write, seek to the port, one byte at that port, close), apart from the
// pauses of the analog readings.
::testing::AssertionResult SplitIntoAccesses(const Trace& t, std::vector<Access>* accesses) {
  const size_t taken = kTakeBoard.size(), released = t.size() - kReleaseBoard.size();
  if (t.size() < taken + kReleaseBoard.size() || !std::equal(kTakeBoard.begin(), kTakeBoard.end(), t.begin()) ||
      !std::equal(kReleaseBoard.begin(), kReleaseBoard.end(), t.begin() + static_cast<std::ptrdiff_t>(released)))
    return ::testing::AssertionFailure() << "the accesses do not stand between the board's taking and release";
  for (size_t i = taken; i < released;) {
    if (t[i] == kPause) {
      ++i;
      continue;
    }
    if (i + 4 > released || t[i] != "open O_RDWR" || t[i + 1].rfind("seek ", 0) != 0 ||
        t[i + 3] != "close")
      return ::testing::AssertionFailure()
             << "line " << i + 1 << " does not start a complete access";
    Access a;
    a.open_line = i;
    a.port = t[i + 1].substr(5);
    a.transfer = t[i + 2];
    a.is_read = a.transfer.rfind("read " + a.port + " ", 0) == 0;
    const bool is_write = a.transfer.rfind("write " + a.port + " ", 0) == 0;
    if (!a.is_read && !is_write)
      return ::testing::AssertionFailure() << "line " << i + 3 << " is no byte at port " << a.port;
    accesses->push_back(a);
    i += 4;
  }
  if (accesses->empty()) return ::testing::AssertionFailure() << "the command touched no port";
  return ::testing::AssertionSuccess();
}

// A step of an access, failed with its own code.
struct Step {
  const char* name;       // in the board file's fail directive
  size_t offset;          // its line within the access
  const char* injection;  // the rest of the directive after the occurrence
  const char* message;    // the report's message under C.utf8
  bool reads_only, writes_only;
};

const Step kSteps[] = {
    {"open", 0, "errno 13", "Erreur E/S 13", false, false},
    {"seek", 1, "errno 22", "Erreur E/S 22", false, false},
    {"read", 2, "errno 5", "Acc\xC3\xA8s au fichier refus\xC3\xA9", true, false},
    {"read", 2, "short", "Lecture au-del\xC3\xA0 de la fin de fichier", true, false},
    {"write", 2, "errno 28", "Erreur E/S 28", false, true},
    {"close", 3, "errno 4", "Trop de fichiers ouverts", false, false},
};

// The trace line of the step when it fails.
std::string FailedLine(const Step& s, const Access& a) {
  const std::string step = s.name;
  const std::string how = std::string(s.injection).rfind("errno ", 0) == 0
                              ? "FAIL errno=" + std::string(s.injection).substr(6)
                              : "FAIL short";
  if (step == "open") return "open O_RDWR " + how;
  if (step == "seek") return "seek " + a.port + " " + how;
  if (step == "read") return "read " + a.port + " " + how;
  if (step == "write") return a.transfer + " " + how;
  return "close " + how;
}

struct BoardCommand {
  Program program;
  std::vector<std::string> args;
};

void PrintTo(const BoardCommand& c, std::ostream* os) {
  *os << NameOf(c.program) << " " << Shown(c.args);
}

std::string CaseName(const ::testing::TestParamInfo<BoardCommand>& info) {
  std::string name = NameOf(info.param.program);
  for (const std::string& a : info.param.args) name += "_" + a;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// Each board command that touches a port, with numbers that make it do so, under
// its own name and its twin's, for both programs; reads and writes of both blocks
// of ports. (ea 0 itself is checked step by step in board_port_failure_test.cpp.)
std::vector<BoardCommand> Commands() {
  const std::vector<std::vector<std::string>> base = {
      {"ea", "5"}, {"ead", "3"}, {"sa", "0", "5"}, {"sa", "1", "5"},  {"sad", "0", "4.5"},
      {"eb", "3"}, {"eb", "12"}, {"sb", "3", "1"}, {"sb", "12", "2"},
  };
  std::vector<BoardCommand> all;
  for (Program p : kBothPrograms) {
    all.push_back({p, {"stdea", "0"}});
    for (const auto& args : base) {
      all.push_back({p, args});
      std::vector<std::string> twin = args;
      twin[0] = "std" + twin[0];
      all.push_back({p, twin});
    }
  }
  return all;
}

class FaultMatrix : public BoardTest, public ::testing::WithParamInterface<BoardCommand> {
 protected:
  RunOptions Options(const std::string& board) const {
    RunOptions o = OnBoard(GetParam().program, GetParam().args, board);
    o.env.push_back("LC_ALL=C.utf8");
    return o;
  }

  // The command on the board without any fault: it answers one line, and its trace
  // is what the faults below cut short.
  void LearnCleanRun(Trace* trace) {
    if (GetParam().program == Program::kKdriof) std::remove(ResultFile().c_str());
    const RunResult r = RunProgram(Options(kBoard));
    ASSERT_TRUE(r.ran);
    ASSERT_TRUE(ExitedWith(r, 0));
    EXPECT_NO_STDERR(r);
    const std::optional<std::string> line = Answer(GetParam().program, r);
    ASSERT_TRUE(line.has_value()) << "no result file";
    ASSERT_FALSE(line->empty());
    EXPECT_EQ(line->back(), '\n');
    *trace = r.trace;
  }

  std::string Described() const {
    return std::string(NameOf(GetParam().program)) + " " + kdrtest::Shown(GetParam().args);
  }

  // The command with one failure injected: the report, no answer, the trace cut.
  void CheckEndsThere(const std::string& directive, const Trace& expected, const char* message) {
    const Program p = GetParam().program;
    if (p == Program::kKdriof) WriteFile(ResultFile(), kEarlier);
    const RunResult r = RunProgram(Options(std::string(kBoard) + directive + "\n"));
    ASSERT_TRUE(r.ran);
    EXPECT_REPORT(r, "EInOutError", NameOf(p), message);
    EXPECT_STATUS(r, 1);
    EXPECT_OUTPUT(r, "");
    EXPECT_EQ(Lines(r.trace), Lines(ReleasedAtFailure(expected))) << "trace";
    if (p == Program::kKdriof) {
      EXPECT_TRUE(FileHolds(ResultFile(), ""));
    }
  }
};

TEST_P(FaultMatrix, EveryStepOfEveryAccessEndsTheRunThere) {
  Trace clean;
  ASSERT_NO_FATAL_FAILURE(LearnCleanRun(&clean));
  std::vector<Access> accesses;
  ASSERT_TRUE(SplitIntoAccesses(clean, &accesses)) << Described() << ", clean trace:\n"
                                                   << Lines(clean);

  // The board's taking, before any access: the lock descriptor's open, the lock.
  const struct {
    const char* directive;
    Trace trace;
    const char* message;
  } takings[] = {
      {"fail lockopen 1 errno 13", {"open O_RDONLY|O_CLOEXEC FAIL errno=13"}, "Erreur E/S 13"},
      {"fail lock 1 errno 37", {kTakeBoard[0], kTakeBoard[1] + " FAIL errno=37"}, "Erreur E/S 37"},
  };
  for (const auto& t : takings) {
    SCOPED_TRACE(Described() + ": \"" + t.directive + "\"");
    CheckEndsThere(t.directive, t.trace, t.message);
  }

  int reads = 0, writes = 0;  // of the accesses so far, this one included
  for (size_t i = 0; i < accesses.size(); ++i) {
    const Access& a = accesses[i];
    (a.is_read ? reads : writes) += 1;
    for (const Step& s : kSteps) {
      if ((s.reads_only && !a.is_read) || (s.writes_only && a.is_read)) continue;
      // Occurrences are counted over the whole run: every access opens, seeks and
      // closes once; reads and writes are counted apart.
      const int occurrence = s.offset == 2 ? (a.is_read ? reads : writes) : static_cast<int>(i) + 1;
      const std::string directive =
          std::string("fail ") + s.name + " " + std::to_string(occurrence) + " " + s.injection;
      SCOPED_TRACE(Described() + ": access " + std::to_string(i + 1) + " of " +
                   std::to_string(accesses.size()) + " (" + a.transfer + "), \"" + directive +
                   "\"");
      Trace expected(clean.begin(),
                     clean.begin() + static_cast<std::ptrdiff_t>(a.open_line + s.offset));
      expected.push_back(FailedLine(s, a));

      CheckEndsThere(directive, expected, s.message);
    }
  }
}

// The answer cannot be written out: a full disk under kdriof's result file, a
// standard output that refuses data under kdrio. Every access has been made by
// then and stays made; the failure adds none and repeats none.
TEST_P(FaultMatrix, AResultThatCannotBeWrittenOutFailsAfterTheLastAccess) {
  const Program p = GetParam().program;
  Trace clean;
  ASSERT_NO_FATAL_FAILURE(LearnCleanRun(&clean));
  SCOPED_TRACE(Described() + (p == Program::kKdrio ? ", standard output on /dev/full"
                                                   : ", fdll32.txt linked to /dev/full"));
  std::remove(ResultFile().c_str());
  RunOptions o = Options(kBoard);
  if (p == Program::kKdrio) {
    o.out = Stream::kFile;
    o.out_file = "/dev/full";
  } else {
    MakeSymlink("/dev/full", ResultFile());
  }
  const RunResult r = RunProgram(o);
  ASSERT_TRUE(r.ran);
  EXPECT_REPORT(r, "EInOutError", NameOf(p), "Erreur E/S 28");
  EXPECT_STATUS(r, 1);
  EXPECT_OUTPUT(r, "");
  EXPECT_EQ(Lines(r.trace), Lines(clean)) << "trace";
}

INSTANTIATE_TEST_SUITE_P(BoardCommands, FaultMatrix, ::testing::ValuesIn(Commands()), CaseName);

}  // namespace
}  // namespace kdrtest
