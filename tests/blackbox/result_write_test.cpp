// A result line that the system takes only in part is written on until all of it
// is written; when a later write fails, the run fails with that error number, and
// a file-size limit with SIGXFSZ at its default ends the run by that signal. The
// result file is then emptied again, so that no cut number is left in it.
#include <csignal>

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
