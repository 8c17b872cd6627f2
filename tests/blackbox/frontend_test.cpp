// The command line as a caller uses it: names, numbers, defaults, the result line
// and, for kdriof, the result file beside the program path.
#include <sys/stat.h>

#include <filesystem>

#include "blackbox/fixture.h"

namespace kdrtest {
namespace {

using FrontEnd = BlackBox;

// One run and its expected answer. args leaves out the program path, which Command puts in front.
// The line is compared byte for byte, so "\n" (a known name whose text is empty) is a different
// answer from "" (a name that matches nothing).
struct LineCase {
  std::vector<std::string> args;
  std::string line;  // the answer, line feed included
};

// Runs each case on both programs (on the simulated board, which must see no
// access) and checks the answer, silence on stderr and status 0.
void ExpectAnswers(const BlackBox& box, const std::vector<LineCase>& cases,
                   const std::vector<std::string>& extra_env = {}) {
  for (Program p : kBothPrograms) {
    for (const LineCase& c : cases) {
      std::string shown = NameOf(p);
      for (const std::string& a : c.args) shown += " \"" + Escape(a) + "\"";
      SCOPED_TRACE(shown);
      RunOptions o = box.Command(p, c.args);
      o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
      // This is the same empty board that Command sets; the trace check below rests on it, since a
      // port access must show there.
      o.board = "";
      const RunResult r = RunProgram(o);
      EXPECT_STATUS(r, 0);
      EXPECT_NO_STDERR(r);
      const std::optional<std::string> answer = box.Answer(p, r);
      // A failed assertion here returns from this helper only: the remaining cases are dropped,
      // but the calling test goes on to its next statement.
      ASSERT_TRUE(answer.has_value()) << "no result file";
      EXPECT_TRUE(BytesAre(*answer, c.line));
      // The message is built only when the check fails, so front() is not called on an empty
      // trace.
      EXPECT_TRUE(r.trace.empty()) << "port accessed: " << r.trace.front();
    }
  }
}

// Numbers after these names change nothing, be they in range, negative or as large as 1e300: the
// text is the same as with the name alone.
TEST_F(FrontEnd, IdentificationCommandsAnswerTheirTexts) {
  ExpectAnswers(*this, {
                           {{"titre"}, "KDR\n"},
                           {{"stdtitre"}, "KDR\n"},
                           {{"detail"}, kDetail + "\n"},
                           {{"stddetail"}, kDetail + "\n"},
                           {{"titre", "5", "6", "7"}, "KDR\n"},
                           {{"detail", "-1", "1e300"}, kDetail + "\n"},
                       });
}

TEST_F(FrontEnd, TextsGoOutUnconvertedWhateverTheLocale) {
  // The é of the description stays the one byte 0xE9, also under UTF-8 locales.
  ExpectAnswers(*this, {{{"detail"}, kDetail + "\n"}, {{"stddetail"}, kDetail + "\n"}},
                {"LC_ALL=C.utf8"});
  // With no LC_ALL or LC_NUMERIC in the environment, LANG alone selects the locale, so this run
  // reaches the UTF-8 locale by the weakest of the variables.
  ExpectAnswers(*this, {{{"detail"}, kDetail + "\n"}}, {"LANG=C.utf8"});
}

// A reader of the pipe then gets the answer whole, not a text first and its line feed later. The
// cases cover a plain text, one with a byte above 0x7F, a real result and an empty answer, where
// the single write holds just the line feed.
TEST_F(FrontEnd, KdrioWritesTheWholeLineInOneWrite) {
  for (const LineCase& c : std::vector<LineCase>{{{"titre"}, "KDR\n"}, {{"detail"}, kDetail + "\n"},
                                                 {{"rsad"}, "-777.00000\n"}, {{"nea", "9"}, "\n"}}) {
    SCOPED_TRACE(c.args[0]);
    RunOptions o = Command(Program::kKdrio, c.args);
    o.count_writes = true;
    const RunResult r = RunProgram(o);
    EXPECT_STATUS(r, 0);
    // The count is asserted, not just expected, because the next check indexes the first write and
    // must not run on an empty list.
    ASSERT_EQ(r.out_writes.size(), 1u) << "stdout \"" << Escape(r.out) << "\"";
    EXPECT_TRUE(BytesAre(r.out_writes[0], c.line));
  }
}

// Names match only as a whole and byte for byte: no trimming of blanks, no folding of case, no
// prefixes such as "titr", and "std" needs a name right behind it. No match is not an error: the
// status is 0 and both output streams stay empty, without even the line feed that a known name
// with an empty text gives.
TEST_F(FrontEnd, NamesThatMatchNothingWriteNothing) {
  const std::vector<std::vector<std::string>> names = {
      {},         {""},        {"EA"},       {"Ea"},      {"ea0"},     {" titre"},
      {"titre "}, {"TITRE"},   {"Titre"},    {"titr"},    {"titres"},  {"std"},
      {"stdTitre"}, {"std titre"}, {"titre\n"}, {"ea\xE9"}, {"EA", "0"}, {"xyz", "1", "2", "3"},
  };
  for (Program p : kBothPrograms) {
    for (const auto& args : names) {
      // The empty() tests keep args[0] from being read in the case without arguments, and tell
      // that case apart from an empty first argument in the trace.
      SCOPED_TRACE(std::string(NameOf(p)) + " \"" + (args.empty() ? "" : Escape(args[0])) + "\"" +
                   (args.empty() ? " (no arguments)" : ""));
      // Planted anew before each run, because the two programs must treat it differently: kdriof
      // has to empty the file even when it has nothing to say, and kdrio has to leave it alone. An
      // absent file could not show either.
      WriteFile(ResultFile(), "line of an earlier run\n");
      RunOptions o = Command(p, args);
      o.board = "";
      const RunResult r = RunProgram(o);
      EXPECT_STATUS(r, 0);
      EXPECT_NO_STDERR(r);
      EXPECT_OUTPUT(r, "");
      EXPECT_TRUE(r.trace.empty());
      if (p == Program::kKdriof) {
        EXPECT_TRUE(FileHolds(ResultFile(), "")) << "kdriof empties its result file";
      } else {
        EXPECT_TRUE(FileHolds(ResultFile(), "line of an earlier run\n"));
      }
    }
  }
}

// The first number defaults to 11, which the neb and nsb texts show directly. The second defaults
// to 22 and shows through sad: output 0 exists, so its -777.00000 comes from the volts. Integer
// functions refuse with -777, real ones with -777.00000.
TEST_F(FrontEnd, MissingNumbersDefaultToElevenAndTwentyTwo) {
  ExpectAnswers(*this, {
                           {{"neb"}, "NEB11\n"},
                           {{"nsb"}, "SB11\n"},
                           {{"stdneb"}, "NEB11\n"},
                           {{"nea"}, "\n"},       // input 11 has no name
                           {{"sa"}, "-777\n"},     // output 11 does not exist
                           {{"sad", "0"}, "-777.00000\n"},  // 22 V is out of range
                           {{"rsa"}, "-777\n"},
                       });
}

// Two steps in this order: round to a whole number, ties to the even one, then keep the low bits
// of the function's width. So 4294967301.5 lies between ...301 and ...302, goes to the even
// 4294967302, and less 2^32 leaves 6. A value is judged in range only after the cut: 15.5 becomes
// 16, which has no name, while 4294967297 becomes 1, which has one.
TEST_F(FrontEnd, NumbersReachTheFunctionsRoundedToEvenAndCutToTheirWidth) {
  ExpectAnswers(*this, {
                           {{"neb", "6.5"}, "NEB6\n"},
                           {{"neb", "7.5"}, "NEB8\n"},
                           {{"neb", "2.5"}, "NEB2\n"},
                           {{"neb", "1.5"}, "NEB2\n"},
                           {{"neb", "0.5"}, "NEB0\n"},
                           {{"neb", "-0.5"}, "NEB0\n"},
                           {{"neb", "14.5"}, "NEB14\n"},
                           {{"neb", "15.4999"}, "NEB15\n"},
                           {{"neb", "15.5"}, "\n"},
                           {{"neb", "4294967297"}, "NEB1\n"},   // low 32 bits
                           {{"neb", "-4294967295"}, "NEB1\n"},
                           {{"neb", "4294967296"}, "NEB0\n"},
                           {{"neb", "4294967312"}, "\n"},       // 2^32 + 16
                           {{"neb", "4294967300.5"}, "NEB4\n"},
                           {{"neb", "4294967301.5"}, "NEB6\n"},
                           {{"neb", "-9223372036854775808"}, "NEB0\n"},  // -2^63 still rounds
                           {{"neb", "2147483648"}, "\n"},       // -2^31 as 32 bits
                           {{"nsa", "65537"}, "SA1\n"},         // low 16 bits
                           {{"nsa", "-65536"}, "SA0\n"},
                           {{"stdnsa", "65536"}, "SA0\n"},
                           {{"nsad", "65537"}, "\n"},           // all 32 bits
                           {{"nsad", "1"}, "SA1 (V)\n"},
                           {{"nea", "9"}, "\n"},
                           {{"neb", "1.5e1"}, "NEB15\n"},
                           {{"neb", " 3 "}, "NEB3\n"},
                           {{"neb", "+3"}, "NEB3\n"},
                           {{"neb", "3."}, "NEB3\n"},
                           {{"neb", ".3e1"}, "NEB3\n"},
                           {{"neb", "1e"}, "NEB1\n"},
                           {{"neb", "."}, "NEB0\n"},
                           {{"neb", "1E-400"}, "NEB0\n"},
                           {{"neb", "-1E-400"}, "NEB0\n"},
                           {{"rsa", "1e18"}, "-777\n"},
                           {{"rsb", "-1e18"}, "-777\n"},
                           {{"stdrsad", "123"}, "-777.00000\n"},
                       });
}

// 1e19 is above the signed 64-bit limit of about 9.22e18, so it cannot be rounded to such an
// integer. A normal answer with it among the arguments therefore shows that the function left that
// argument unrounded.
TEST_F(FrontEnd, OnlyTheNumbersAFunctionUsesAreRounded) {
  ExpectAnswers(*this, {
                           {{"titre", "1e19"}, "KDR\n"},     // titre rounds nothing
                           {{"stddetail", "-1e19", "1e19"}, kDetail + "\n"},
                           {{"rsa", "5", "1e19"}, "-777\n"},  // rsa rounds only its first
                           {{"nsa", "1", "1e300"}, "SA1\n"},
                           {{"sad", "0", "1e300"}, "-777.00000\n"},  // volts pass unrounded
                           {{"sad", "0", "-1e300"}, "-777.00000\n"},
                           // Rounds to the largest double when stored: no overflow.
                           {{"sad", "0", "1.7976931348623158e308"}, "-777.00000\n"},
                       });
}

// The name counts as the first of the three, so at most two numbers are read. Text such as "x" or
// "" behind them is no number, yet it does not disturb the answer.
TEST_F(FrontEnd, ArgumentsAfterTheThirdAreNeverRead) {
  ExpectAnswers(*this, {
                           {{"titre", "5", "6", "x"}, "KDR\n"},
                           {{"neb", "3", "4", "abc", "def"}, "NEB3\n"},
                           {{"nsb", "10", "20", "x", ""}, "SB10\n"},
                       });
}

TEST_F(FrontEnd, RealResultsUseTheFullStopAndArgumentsTheLocaleMark) {
  // Checked first, since an empty folder would give an empty LOCPATH and the cases below would no
  // longer run under the French locale.
  ASSERT_FALSE(LocaleFolder("fr_FR.UTF-8").empty());
  const std::vector<std::string> french = {"LOCPATH=" + LocaleFolder("fr_FR.UTF-8"),
                                           "LC_ALL=fr_FR.UTF-8"};
  // The comma is a decimal mark here and not a thousands separator, so "1,000" is 1. The tie rule
  // is unchanged: "14,5" gives 14.
  ExpectAnswers(*this,
                {
                    {{"rsad", "2,5"}, "-777.00000\n"},
                    {{"neb", "1,5e1"}, "NEB15\n"},
                    {{"neb", "1,000"}, "NEB1\n"},
                    {{"neb", ","}, "NEB0\n"},
                    {{"neb", "14,5"}, "NEB14\n"},
                },
                french);
  // The converse: under this locale the full stop is refused, although the programs' own real
  // results are written with it.
  for (Program p : kBothPrograms) {
    SCOPED_TRACE(NameOf(p));
    RunOptions o = Command(p, {"rsad", "2.5"});
    o.env.insert(o.env.end(), french.begin(), french.end());
    const RunResult r = RunProgram(o);
    EXPECT_STATUS(r, 1);
    EXPECT_REPORT(r, "EConvertError", NameOf(p),
                  "'2.5' n'est pas une valeur en virgule flottante correcte");
  }
}

TEST_F(FrontEnd, TheLocaleVariablesDecideTheDecimalMark) {
  const std::string folder = LocaleFolder("fr_FR.UTF-8");
  ASSERT_FALSE(folder.empty());
  // The cases pin the precedence LC_ALL, then LC_NUMERIC, then LANG. comma tells which mark the
  // winning variable should bring.
  const struct {
    std::vector<std::string> env;
    bool comma;
  } cases[] = {
      {{"LC_ALL=fr_FR.UTF-8"}, true},
      {{"LC_NUMERIC=fr_FR.UTF-8"}, true},
      {{"LANG=fr_FR.UTF-8"}, true},
      {{"LANG=C", "LC_NUMERIC=fr_FR.UTF-8"}, true},
      {{"LC_ALL=C", "LANG=fr_FR.UTF-8"}, false},
      {{"LC_ALL=C.utf8", "LC_NUMERIC=fr_FR.UTF-8"}, false},
      {{"LC_NUMERIC=C", "LANG=fr_FR.UTF-8"}, false},
      {{"LC_ALL=xx_XX.UTF-8"}, false},  // a locale that cannot be loaded leaves C
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& e : c.env) shown += e + " ";
    SCOPED_TRACE(shown);
    // Both spellings of 15 are tried in every environment, and exactly one must be accepted. This
    // shows that the locale's mark replaces the full stop and is not allowed beside it.
    for (const auto& [text, accepted] : {std::pair<std::string, bool>{"1,5e1", c.comma},
                                         std::pair<std::string, bool>{"1.5e1", !c.comma}}) {
      RunOptions o = Command(Program::kKdrio, {"neb", text});
      // Given in every case, also those that should end in the C locale, so that the French locale
      // can be found each time and only the variables decide.
      o.env.push_back("LOCPATH=" + folder);
      o.env.insert(o.env.end(), c.env.begin(), c.env.end());
      const RunResult r = RunProgram(o);
      if (accepted) {
        EXPECT_STATUS(r, 0) << text;
        EXPECT_OUTPUT(r, "NEB15\n") << text;
      } else {
        EXPECT_STATUS(r, 1) << text;
        EXPECT_OUTPUT(r, "") << text;
      }
    }
  }
}

// Real results through the whole chain: argument text, stored double, board
// function, result text. sad on output 0 writes one port of the simulated board.
TEST_F(FrontEnd, VoltsComeBackAsTheStoredDoubleFormatted) {
  // Results are right-aligned in ten characters with five decimals, hence three blanks before
  // 9.00000 and two before -0.00000. The sign of a negative zero survives the whole chain.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string line;
  } cases[] = {
      {{"sad", "0", "1.000135"}, {}, "   1.00014\n"},
      {{"sad", "0", "-0"}, {}, "  -0.00000\n"},
      {{"sad", "0", "9"}, {}, "   9.00000\n"},
      {{"sad", "0", "2,5"}, {"LOCPATH=" + LocaleFolder("fr_FR.UTF-8"), "LC_ALL=fr_FR.UTF-8"},
       "   2.50000\n"},
  };
  // ExpectAnswers does not fit here: it demands an empty trace, whereas these calls do write a
  // port, and the environment differs from case to case.
  for (Program p : kBothPrograms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(NameOf(p)) + " sad 0 " + c.args[2]);
      RunOptions o = Command(p, c.args);
      o.env.insert(o.env.end(), c.env.begin(), c.env.end());
      o.board = "";
      const RunResult r = RunProgram(o);
      EXPECT_STATUS(r, 0);
      EXPECT_NO_STDERR(r);
      const std::optional<std::string> answer = Answer(p, r);
      ASSERT_TRUE(answer.has_value());
      EXPECT_TRUE(BytesAre(*answer, c.line));
    }
  }
}

// kdriof puts fdll32.txt in the directory of its program path as the caller gave
// it: made absolute against the working directory, normalised as text, links not
// followed, nothing else expanded than a leading ~.
TEST_F(FrontEnd, KdriofWritesTheResultFileBesideItsProgramPath) {
  const std::string& t = tmp_.path();
  MakeDirs(t + "/work");
  MakeDirs(t + "/real");
  MakeDirs(t + "/links");
  MakeDirs(t + "/real/deep");
  // A real copy, not a link, so that the link in links/ leads to a program in another folder and
  // the two candidate folders for the result file can be told apart.
  CopyFile(KdriofPath(), t + "/real/kdriof", 0755);
  MakeSymlink(t + "/real/kdriof", t + "/links/kdriof");
  // To the system, alias/.. is the parent of the link's target, real/; as text it is the scratch
  // folder itself.
  MakeSymlink(t + "/real/deep", t + "/alias");
  const struct {
    const char* how;
    // Set where the kernel could not start argv[0] itself: it does not expand ~, and alias/../bin
    // would lead it to real/bin, which does not exist. argv[0] still carries the path under test.
    std::string program;  // empty: the kernel runs argv[0] (found through PATH if bare)
    std::string argv0;
    std::string cwd;
    std::vector<std::string> env;
    std::string expected;
    // Where the file would land if the path were resolved the other way, such as beside the link's
    // target; empty when there is no such place to check.
    std::string not_there;
  } cases[] = {
      {"absolute path", "", bin_ + "/kdriof", t + "/work", {}, bin_ + "/fdll32.txt", ""},
      {"./kdriof", "", "./kdriof", bin_, {}, bin_ + "/fdll32.txt", ""},
      {"../bin/kdriof", "", "../bin/kdriof", t + "/work", {}, bin_ + "/fdll32.txt", ""},
      {"bare name found through PATH", "", "kdriof", t + "/work", {"PATH=" + bin_ + ":/usr/bin:/bin"},
       t + "/work/fdll32.txt", bin_ + "/fdll32.txt"},
      {"symbolic link to a copy elsewhere", "", t + "/links/kdriof", t + "/work", {},
       t + "/links/fdll32.txt", t + "/real/fdll32.txt"},
      {"runs of slashes and dots", "", t + "//bin/./kdriof", t, {}, bin_ + "/fdll32.txt", ""},
      // alias/.. is <t> as text, <t>/real for the system.
      {"'..' after a linked directory", KdriofPath(), t + "/alias/../bin/kdriof", t, {},
       bin_ + "/fdll32.txt", t + "/real/bin/fdll32.txt"},
      {"leading ~", KdriofPath(), "~/bin/kdriof", t + "/work", {"HOME=" + t},
       bin_ + "/fdll32.txt", t + "/work/fdll32.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    RunOptions o;
    o.program = c.program;
    o.argv = {c.argv0, "titre"};
    o.cwd = c.cwd;
    o.env = c.env;
    bool has_path = false;
    // Only an entry that begins with PATH= counts. The bare-name case brings its own, which must
    // not be joined by a second one.
    for (const std::string& e : o.env) has_path = has_path || e.rfind("PATH=", 0) == 0;
    if (!has_path) o.env.push_back("PATH=/usr/bin:/bin");
    o.board = "";
    const RunResult r = RunProgram(o);
    EXPECT_STATUS(r, 0);
    EXPECT_NO_STDERR(r);
    EXPECT_OUTPUT(r, "");
    EXPECT_TRUE(FileHolds(c.expected, "KDR\n"));
    if (!c.not_there.empty()) {
      EXPECT_TRUE(FileAbsent(c.not_there));
    }
    // Several cases expect the same bin/fdll32.txt, and the bare-name case requires it to be
    // absent, so a file left by one case would falsify the next. The error code keeps a missing
    // file from throwing, as the check above has already reported it.
    std::error_code ignored;
    std::filesystem::remove(c.expected, ignored);
  }
}

TEST_F(FrontEnd, KdriofCreatesTheFileWithMode0666LessTheUmaskAndTruncatesIt) {
  // The masks are octal here but appear in decimal in the trace: 0022 shows as "umask 18".
  for (mode_t mask : {0000, 0022, 0027, 0077, 0777}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    // The mode is applied only when a file is created; one left by the previous mask would keep
    // its old mode. Nothing to remove on the first pass is not an error.
    std::filesystem::remove(ResultFile());
    RunOptions o = Command(Program::kKdriof, {"titre"});
    o.umask = mask;
    const RunResult r = RunProgram(o);
    EXPECT_STATUS(r, 0);
    struct stat st;
    ASSERT_EQ(stat(ResultFile().c_str(), &st), 0);
    // The mask 07777 drops the file type bits from st_mode. For umask 0027 the result is 0640, for
    // 0777 it is 0; stat needs no permission on the file itself, so even that one can be examined.
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  }
  std::filesystem::remove(ResultFile());  // mode 0000 after umask 0777: not writable unless root
  // Longer than the new answer, so that without truncation the rest of the old line would remain
  // behind "KDR\n".
  WriteFile(ResultFile(), "an earlier and much longer result line\n");
  const RunResult r = RunCommand(Program::kKdriof, {"titre"});
  EXPECT_STATUS(r, 0);
  EXPECT_TRUE(FileHolds(ResultFile(), "KDR\n"));
}

}  // namespace
}  // namespace kdrtest
