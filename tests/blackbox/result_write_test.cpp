// A result line that the system takes only in part is written on until all of it
// is written; when a later write fails, the run fails with that error number, and
// a file-size limit with SIGXFSZ at its default ends the run by that signal. The
// result file is then emptied again, so that no cut number is left in it.
#include <csignal>
#include <cstdio>

#include "fixture.h"

namespace kdrtest {
namespace {

class CutLine : public BlackBox {};

TEST_F(CutLine, AFileSizeLimitNeverPassesAsSuccess) {
  struct Case {
    Program program;
    const char* function;
    rlim_t limit;
    std::string kept;  // what the destination holds after the run
  };
  const Case cases[] = {
      {Program::kKdrio, "detail", 7, "pilote "},
      {Program::kKdriof, "rsad", 5, ""},
      {Program::kKdriof, "detail", 1, ""},
      {Program::kKdrio, "rsad", 10, "-777.00000"},
  };
  for (const Case& c : cases) {
    for (bool ignored : {true, false}) {
      SCOPED_TRACE(std::string(NameOf(c.program)) + " " + c.function + " limit " +
                   std::to_string(c.limit) + (ignored ? ", SIGXFSZ ignored" : ", SIGXFSZ default"));
      const std::string out = tmp_ / "out.txt";
      WriteFile(out, "");
      unlink(ResultFile().c_str());
      RunOptions o = Command(c.program, {c.function});
      o.out = Stream::kFile;
      o.out_file = out;
      o.file_size_limit = c.limit;
      if (ignored) o.ignored_signals = {SIGXFSZ};
      RunResult r = RunProgram(o);
      const std::string destination = c.program == Program::kKdrio ? out : ResultFile();
      EXPECT_TRUE(FileHolds(destination, c.kept));
      if (ignored) {
        EXPECT_REPORT(r, "EInOutError", NameOf(c.program), "Erreur E/S 27");
        EXPECT_STATUS(r, 1);
      } else {
        EXPECT_TRUE(BytesAre(r.err, "")) << "stderr";
        EXPECT_KILLED_BY(r, SIGXFSZ);
      }
    }
  }
}

// Every write of the line moves only a few bytes: the next write goes on where the
// system stopped, so the line arrives once, whole and in order, and the run is a
// success. Off the simulated board, which would write by direct system calls that
// the preload cannot see; these commands touch no port.
TEST_F(CutLine, AWriteThatMovesPartOfTheLineIsFollowedByTheRest) {
  const struct {
    const char* function;
    std::string line;
  } lines[] = {{"titre", "KDR\n"}, {"detail", kDetail + "\n"}};
  for (Program p : kBothPrograms) {
    for (const auto& l : lines) {
      for (size_t chunk : {1, 3, 7}) {
        SCOPED_TRACE(std::string(NameOf(p)) + " " + l.function + ", " + std::to_string(chunk) +
                     " bytes a write");
        std::remove(ResultFile().c_str());
        RunOptions o = Command(p, {l.function});
        o.board.reset();
        o.env.push_back(std::string("LD_PRELOAD=") + KDR_TEST_SHORT_WRITES_LIBRARY);
        o.env.push_back("KDRTEST_WRITE_CHUNK=" + std::to_string(chunk));
        o.count_writes = true;
        const RunResult r = RunProgram(o);
        EXPECT_STATUS(r, 0);
        EXPECT_NO_STDERR(r);
        EXPECT_TRUE(BytesAre(Answer(p, r).value_or("(no result file)"), l.line));
        if (p == Program::kKdrio) {
          EXPECT_EQ(r.out_writes.size(), (l.line.size() + chunk - 1) / chunk)
              << "the writes do not go on where the last one stopped";
        }
      }
    }
  }
}

TEST_F(CutLine, ALimitThatHoldsTheWholeLineChangesNothing) {
  for (Program p : kBothPrograms) {
    SCOPED_TRACE(NameOf(p));
    const std::string out = tmp_ / "out.txt";
    WriteFile(out, "");
    RunOptions o = Command(p, {"rsad"});
    o.out = Stream::kFile;
    o.out_file = out;
    o.file_size_limit = 11;
    RunResult r = RunProgram(o);
    EXPECT_TRUE(FileHolds(p == Program::kKdrio ? out : ResultFile(), "-777.00000\n"));
    EXPECT_NO_STDERR(r);
    EXPECT_STATUS(r, 0);
  }
}

}  // namespace
}  // namespace kdrtest
