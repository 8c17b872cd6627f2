// Failures as the caller sees them: the two-line report on standard error, the
// exit status or the killing signal, and what the result destination holds after.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "blackbox/board_cases.h"

namespace kdrtest {
namespace {

using Failures = BlackBox;

std::string NotANumber(const std::string& argument) {
  return "'" + argument + "' n'est pas une valeur en virgule flottante correcte";
}

// The accented letters of the fixed texts in the character set of a locale.
struct Accents {
  std::string e_acute, e_grave, a_grave, o_circumflex;
};
const Accents kAscii = {"?", "?", "?", "?"};
const Accents kUtf8 = {"\xC3\xA9", "\xC3\xA8", "\xC3\xA0", "\xC3\xB4"};
const Accents kLatin1 = {"\xE9", "\xE8", "\xE0", "\xF4"};

std::string OverflowText(const Accents& a) { return "D" + a.e_acute + "bordement en virgule flottante"; }
std::string InvalidOpText(const Accents& a) {
  return "Op" + a.e_acute + "ration en virgule flottante incorrecte";
}
std::string AccessDeniedText(const Accents& a) {
  return "Acc" + a.e_grave + "s au fichier refus" + a.e_acute;
}

enum class End { kStatus1, kSigfpe };
enum class FileAfter { kUntouched, kEmpty };

struct FailureCase {
  std::vector<std::string> args;
  std::string failure_class;
  std::string message;
  End end;
  FileAfter file;
};

// "1." and 5200 zeros: 10^5200 on the way, no number whatever it is scaled by after.
const std::string kOverflowingDigits = "1." + std::string(5200, '0');

TEST_F(Failures, EachFailureEndsTheRunWithItsReport) {
  const std::string overflow = OverflowText(kAscii), invalid = InvalidOpText(kAscii);
  const FailureCase cases[] = {
      {{"titre", "x"}, "EConvertError", NotANumber("x"), End::kStatus1, FileAfter::kUntouched},
      {{"ea", "abc"}, "EConvertError", NotANumber("abc"), End::kStatus1, FileAfter::kUntouched},
      {{"ea", ""}, "EConvertError", NotANumber(""), End::kStatus1, FileAfter::kUntouched},
      {{"ea", "%"}, "EConvertError", NotANumber("%"), End::kStatus1, FileAfter::kUntouched},
      {{"ea", "%s%d%n%x%%"}, "EConvertError", NotANumber("%s%d%n%x%%"), End::kStatus1,
       FileAfter::kUntouched},
      {{"ea", " 1 2 "}, "EConvertError", NotANumber(" 1 2 "), End::kStatus1, FileAfter::kUntouched},
      {{"ea", "\t5"}, "EConvertError", NotANumber("\t5"), End::kStatus1, FileAfter::kUntouched},
      {{"ea", "5", "x y"}, "EConvertError", NotANumber("x y"), End::kStatus1, FileAfter::kUntouched},
      {{"titre", "5", "x"}, "EConvertError", NotANumber("x"), End::kStatus1, FileAfter::kUntouched},
      {{"xyz", "abc"}, "EConvertError", NotANumber("abc"), End::kStatus1, FileAfter::kUntouched},
      {{"", "-"}, "EConvertError", NotANumber("-"), End::kStatus1, FileAfter::kUntouched},
      {{"ea", "1,5"}, "EConvertError", NotANumber("1,5"), End::kStatus1, FileAfter::kUntouched},
      {{"ea", "1E5000"}, "EConvertError", NotANumber("1E5000"), End::kStatus1, FileAfter::kUntouched},
      {{"ea", "1E4933"}, "EConvertError", NotANumber("1E4933"), End::kStatus1, FileAfter::kUntouched},
      // The digits overflow while they are read; the fraction digits would scale back.
      {{"sa", "0", kOverflowingDigits}, "EConvertError", NotANumber(kOverflowingDigits), End::kStatus1,
       FileAfter::kUntouched},
      {{"ea", "INF"}, "EConvertError", NotANumber("INF"), End::kStatus1, FileAfter::kUntouched},
      {{"ea", "0x10"}, "EConvertError", NotANumber("0x10"), End::kStatus1, FileAfter::kUntouched},
      // The argument is quoted as received, never converted.
      {{"ea", "\xC3\xA9t\xC3\xA9"}, "EConvertError", NotANumber("\xC3\xA9t\xC3\xA9"), End::kStatus1,
       FileAfter::kUntouched},
      {{"ea", "x", "1e400"}, "EConvertError", NotANumber("x"), End::kStatus1, FileAfter::kUntouched},
      {{"ea", "1e400"}, "EOverflow", overflow, End::kSigfpe, FileAfter::kUntouched},
      {{"ea", "1e400", "x"}, "EOverflow", overflow, End::kSigfpe, FileAfter::kUntouched},
      {{"titre", "1E4932"}, "EOverflow", overflow, End::kSigfpe, FileAfter::kUntouched},
      {{"titre", "1E309"}, "EOverflow", overflow, End::kSigfpe, FileAfter::kUntouched},
      {{"titre", "-1e400"}, "EOverflow", overflow, End::kSigfpe, FileAfter::kUntouched},
      {{"neb", "1", "1E0500"}, "EOverflow", overflow, End::kSigfpe, FileAfter::kUntouched},
      {{"sad", "0", "1.7976931348623159e308"}, "EOverflow", overflow, End::kSigfpe,
       FileAfter::kUntouched},
      {{"rsa", "1e19"}, "EInvalidOp", invalid, End::kSigfpe, FileAfter::kEmpty},
      {{"stdrsb", "1e19"}, "EInvalidOp", invalid, End::kSigfpe, FileAfter::kEmpty},
      {{"rsad", "1.7976931348623158e308"}, "EInvalidOp", invalid, End::kSigfpe, FileAfter::kEmpty},
      {{"sa", "0", "1e300"}, "EInvalidOp", invalid, End::kSigfpe, FileAfter::kEmpty},
      {{"sb", "1", "-1e19"}, "EInvalidOp", invalid, End::kSigfpe, FileAfter::kEmpty},
      {{"sad", "1e19", "5"}, "EInvalidOp", invalid, End::kSigfpe, FileAfter::kEmpty},
      {{"neb", "9223372036854775808"}, "EInvalidOp", invalid, End::kSigfpe, FileAfter::kEmpty},
      {{"neb", "-9.3e18"}, "EInvalidOp", invalid, End::kSigfpe, FileAfter::kEmpty},
  };
  const std::string earlier = "line of an earlier run\n";
  for (Program p : kBothPrograms) {
    for (const FailureCase& c : cases) {
      std::string shown = NameOf(p);
      for (const std::string& a : c.args) shown += " \"" + Escape(a) + "\"";
      SCOPED_TRACE(shown);
      WriteFile(ResultFile(), earlier);
      const RunResult r = RunCommand(p, c.args);
      EXPECT_OUTPUT(r, "");
      EXPECT_REPORT(r, c.failure_class, NameOf(p), c.message);
      if (c.end == End::kStatus1) {
        EXPECT_STATUS(r, 1);
      } else {
        EXPECT_KILLED_BY(r, SIGFPE);
      }
      EXPECT_TRUE(r.trace.empty()) << "port accessed: " << r.trace.front();
      const bool emptied = p == Program::kKdriof && c.file == FileAfter::kEmpty;
      EXPECT_TRUE(FileHolds(ResultFile(), emptied ? "" : earlier));
    }
  }
}

// With module kdrio the fixed parts of a conversion report take 115 bytes, so an
// argument of 909 bytes makes a report of exactly 1024.
TEST_F(Failures, TheReportIsOneWriteCutAfterItsByte1024) {
  const struct {
    size_t letters;
    size_t size;
    char last;
  } cases[] = {{909, 1024, '\n'}, {910, 1024, '.'}, {2000, 1024, 'a'}, {10, 125, '\n'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.letters) + " letters");
    const std::string argument(c.letters, 'a');
    RunOptions o = Command(Program::kKdrio, {"ea", argument});
    o.count_writes = true;
    const RunResult r = RunProgram(o);
    EXPECT_STATUS(r, 1);
    EXPECT_OUTPUT(r, "");
    EXPECT_REPORT(r, "EConvertError", "kdrio", NotANumber(argument));
    ASSERT_EQ(r.err.size(), c.size);
    EXPECT_EQ(r.err.back(), c.last);
    EXPECT_EQ(r.err_writes.size(), 1u) << "the report must be one write";
  }
}

// The 8 hexadecimal digits of the report's first line, as a number.
std::optional<unsigned long> ReportAddress(const std::string& report) {
  const size_t end = report.find(".\n");
  if (end == std::string::npos || end < 8) return std::nullopt;
  const std::string digits = report.substr(end - 8, 8);
  if (digits.find_first_not_of("0123456789ABCDEF") != std::string::npos) return std::nullopt;
  return std::stoul(digits, nullptr, 16);
}

// The address of a failure found in the program's own code is its offset in the
// program image: the same in every run wherever the system loads the program, a
// point inside the program file, and another one for each point of detection.
TEST_F(Failures, TheAddressNamesThePointOfDetectionAlikeInEveryRun) {
  const struct {
    std::vector<std::string> args;
    std::string board;
  } cases[] = {
      {{"ea", "abc"}, ""},
      {{"ea", "1e400"}, ""},
      {{"rsa", "1e19"}, ""},
      {{"ea", "0"}, "fail open 1 errno 13\n"},
      {{"ea", "0"}, "fail read 1 errno 5\n"},
  };
  const auto image_size = std::filesystem::file_size(KdrioPath());
  std::set<unsigned long> points;
  for (const auto& c : cases) {
    SCOPED_TRACE("kdrio " + c.args[0] + " " + c.args[1] + " " + c.board);
    std::set<unsigned long> seen;
    for (int run = 0; run < 3; ++run) {
      RunOptions o = Command(Program::kKdrio, c.args);
      o.board = c.board;
      const RunResult r = RunProgram(o);
      const std::optional<unsigned long> address = ReportAddress(r.err);
      ASSERT_TRUE(address.has_value()) << Escape(r.err);
      EXPECT_LT(*address, image_size) << "not an offset in the program image";
      seen.insert(*address);
    }
    EXPECT_EQ(seen.size(), 1u) << "the address differs between runs";
    points.insert(*seen.begin());
  }
  EXPECT_EQ(points.size(), std::size(cases)) << "two points of detection share an address";
}

TEST_F(Failures, TheModuleIsTheProgramPathAfterItsLastSlash) {
  const std::string& t = tmp_.path();
  MakeDirs(t + "/work");
  const struct {
    const char* how;
    std::string program;  // empty: argv[0] is started (through PATH when bare)
    std::string argv0;
    std::string cwd;
    std::vector<std::string> env;
    std::string module;
  } cases[] = {
      {"absolute path", "", bin_ + "/kdrio", t, {}, "kdrio"},
      {"./kdrio", "", "./kdrio", bin_, {}, "kdrio"},
      {"../bin/kdrio", "", "../bin/kdrio", t + "/work", {}, "kdrio"},
      {"bare name through PATH", "", "kdrio", t + "/work", {"PATH=" + bin_ + ":/usr/bin"}, "kdrio"},
      {"kdriof by absolute path", "", bin_ + "/kdriof", t, {}, "kdriof"},
      {"another name", KdrioPath(), "/opt/board/bin/pilote", t, {}, "pilote"},
      {"a name with byte 0xE9", KdrioPath(), "pilote-\xE9", t, {}, "pilote-\xE9"},
      {"empty program path", KdrioPath(), "", t, {}, ""},
      {"program path ending in /", KdrioPath(), "board/", t, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    RunOptions o;
    o.program = c.program;
    o.argv = {c.argv0, "titre", "x"};
    o.cwd = c.cwd;
    o.env = c.env.empty() ? std::vector<std::string>{"PATH=/usr/bin:/bin"} : c.env;
    o.board = "";
    const RunResult r = RunProgram(o);
    EXPECT_STATUS(r, 1);
    EXPECT_REPORT(r, "EConvertError", c.module, NotANumber("x"));
  }
}

TEST_F(Failures, AResultFileThatCannotBeCreatedOrWrittenEndsTheRun) {
  const std::string& t = tmp_.path();
  // A folder the caller may not write: root writes anywhere, so as root the run
  // changes to another user and starts a copy of kdriof that this user can reach.
  const bool as_root = geteuid() == 0;
  MakeDirs(t + "/locked");
  if (as_root) {
    CopyFile(KdriofPath(), t + "/locked/kdriof", 0755);
  } else {
    MakeSymlink(KdriofPath(), t + "/locked/kdriof");
  }
  chmod((t + "/locked").c_str(), as_root ? 0755 : 0555);
  std::string deep = t;
  while (deep.size() < 4200) deep += "/" + std::string(250, 'd');
  const struct {
    const char* how;
    std::vector<std::string> args;
    std::string program, argv0;
    bool unprivileged;
    std::string failure_class, message;
  } cases[] = {
      {"a directory named fdll32.txt", {"titre"}, "", bin_ + "/kdriof", false, "EInOutError",
       "Erreur E/S 21"},
      {"the numbers are converted first", {"titre", "x"}, "", bin_ + "/kdriof", false,
       "EConvertError", NotANumber("x")},
      {"a folder the caller may not write", {"titre"}, "", t + "/locked/kdriof", true, "EInOutError",
       "Erreur E/S 13"},
      {"a missing folder", {"titre"}, KdriofPath(), t + "/missing/kdriof", false, "EInOutError",
       "Fichier introuvable"},
      {"a file where a folder should be", {"titre"}, KdriofPath(), bin_ + "/kdriof/kdriof", false,
       "EInOutError", "Erreur E/S 20"},
      {"a path longer than the system takes", {"titre"}, KdriofPath(), deep + "/kdriof", false,
       "EInOutError", "Erreur E/S 36"},
  };
  MakeDirs(ResultFile());  // the directory named fdll32.txt, for the first two cases
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    RunOptions o;
    o.program = c.program;
    o.argv = {c.argv0};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.env = {"PATH=/usr/bin:/bin"};
    o.cwd = t;
    o.board = "";
    if (c.unprivileged && as_root) {
      o.uid = 65534;
      o.gid = 65534;
    }
    const RunResult r = RunProgram(o);
    EXPECT_STATUS(r, 1);
    EXPECT_OUTPUT(r, "");
    EXPECT_REPORT(r, c.failure_class, "kdriof", c.message);
    EXPECT_TRUE(r.trace.empty());
  }
  EXPECT_TRUE(std::filesystem::is_directory(ResultFile()));
  EXPECT_TRUE(FileAbsent(t + "/locked/fdll32.txt"));
  chmod((t + "/locked").c_str(), 0755);  // so that the scratch folder can be removed
}

// A relative program path needs the working directory, which may be gone or longer
// than the 4096 bytes kept for it: the run ends before anything is created, with the
// system's error number. A shell makes the directory that way, then starts kdriof
// there under the name "kdriof".
TEST_F(Failures, AResultPathThatCannotBeFormedEndsTheRun) {
  const std::string top = tmp_ / "cwd";
  MakeDirs(top);
  const std::string start = "exec -a kdriof \"$2\" titre";
  const struct {
    const char* how;
    std::string script;
    std::string message;
  } cases[] = {
      {"working directory removed", "mkdir \"$1/gone\" && cd \"$1/gone\" && rmdir \"$1/gone\" && " + start,
       "Fichier introuvable"},
      {"working directory of more than 4096 bytes",
       "cd \"$1\" && for i in $(seq 18); do mkdir \"$3\" && cd \"$3\" || exit 99; done && " + start,
       "Erreur E/S 34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    RunOptions o;
    o.program = "/bin/bash";
    o.argv = {"bash", "-c", c.script, "bash", top, KdriofPath(), std::string(250, 'd')};
    o.env = {"PATH=/usr/bin:/bin"};
    o.board = "";
    const RunResult r = RunProgram(o);
    EXPECT_STATUS(r, 1);
    EXPECT_OUTPUT(r, "");
    EXPECT_REPORT(r, "EInOutError", "kdriof", c.message);
    EXPECT_TRUE(r.trace.empty());
  }
  // A tree deeper than a path may name: rm removes it step by step.
  RunOptions clean;
  clean.program = "/bin/rm";
  clean.argv = {"rm", "-rf", top};
  EXPECT_STATUS(RunProgram(clean), 0);
}

// The close of the result file can fail where the file system reports a write-back
// error only then: the line the system accepted stays, and the run ends with the
// error number, also after a run that wrote nothing.
TEST_F(Failures, AResultFileThatCannotBeClosedEndsTheRun) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string message;
    std::string file;
  } cases[] = {
      {{"titre"}, 5, AccessDeniedText(kAscii), "KDR\n"},
      {{"nsb", "3"}, 122, "Erreur E/S 122", "SB3\n"},
      // Interrupted: the descriptor is gone all the same, and the write-back unknown.
      {{"detail"}, EINTR, "Trop de fichiers ouverts", kDetail + "\n"},
      {{"xyz"}, 122, "Erreur E/S 122", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("kdriof " + c.args[0] + ", close fails with " + std::to_string(c.code));
    std::filesystem::remove(ResultFile());
    RunOptions o = Command(Program::kKdriof, c.args);
    // Off the simulated board, which would close the file by a direct system call
    // that the library cannot see; these commands touch no port.
    o.board.reset();
    o.env.push_back(std::string("LD_PRELOAD=") + KDR_TEST_CLOSE_FAILURE_LIBRARY);
    o.env.push_back("KDRTEST_CLOSE_ERRNO=" + std::to_string(c.code));
    const RunResult r = RunProgram(o);
    EXPECT_STATUS(r, 1);
    EXPECT_OUTPUT(r, "");
    EXPECT_REPORT(r, "EInOutError", "kdriof", c.message);
    EXPECT_TRUE(FileHolds(ResultFile(), c.file));
  }
}

TEST_F(Failures, AResultFileThatRefusesTheLineEndsTheRunWhenClosed) {
  MakeSymlink("/dev/full", ResultFile());
  const RunResult r = RunCommand(Program::kKdriof, {"titre"});
  EXPECT_STATUS(r, 1);
  EXPECT_OUTPUT(r, "");
  EXPECT_REPORT(r, "EInOutError", "kdriof", "Erreur E/S 28");
}

TEST_F(Failures, StandardOutputThatRefusesDataFailsOnlyWhenWritten) {
  const struct {
    Program program;
    std::vector<std::string> args;
    Stream out;
    int status;
    std::string message;  // empty: no report
  } cases[] = {
      {Program::kKdrio, {"titre"}, Stream::kFile, 1, "Erreur E/S 28"},
      {Program::kKdrio, {"detail"}, Stream::kFile, 1, "Erreur E/S 28"},
      {Program::kKdrio, {"titre"}, Stream::kClosed, 1, "Erreur E/S 9"},
      {Program::kKdrio, {"EA"}, Stream::kFile, 0, ""},
      {Program::kKdrio, {}, Stream::kClosed, 0, ""},
      {Program::kKdriof, {"titre"}, Stream::kFile, 0, ""},
      {Program::kKdriof, {"titre"}, Stream::kClosed, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(NameOf(c.program)) + (c.args.empty() ? "" : " " + c.args[0]) +
                 (c.out == Stream::kClosed ? ", stdout closed" : ", stdout on /dev/full"));
    std::filesystem::remove(ResultFile());
    RunOptions o = Command(c.program, c.args);
    o.out = c.out;
    o.out_file = "/dev/full";
    const RunResult r = RunProgram(o);
    EXPECT_STATUS(r, c.status);
    if (c.message.empty()) {
      EXPECT_NO_STDERR(r);
    } else {
      EXPECT_REPORT(r, "EInOutError", NameOf(c.program), c.message);
    }
    if (c.program == Program::kKdriof) {
      EXPECT_TRUE(FileHolds(ResultFile(), "KDR\n"));
    }
  }
}

TEST_F(Failures, ReportsOfPortFailuresNameTheMessageOfTheErrorCode) {
  const struct {
    std::string board;
    std::string message;
  } cases[] = {
      {"fail open 1 errno 1", "Erreur E/S 1"},
      {"fail open 1 errno 2", "Fichier introuvable"},
      {"fail open 1 errno 3", "Nom de fichier incorrect"},
      {"fail open 1 errno 4", "Trop de fichiers ouverts"},
      {"fail open 1 errno 5", AccessDeniedText(kAscii)},
      {"fail open 1 errno 13", "Erreur E/S 13"},
      {"fail open 1 errno 28", "Erreur E/S 28"},
      // System error numbers and the I/O layer's own codes share one table.
      {"fail open 1 errno 100", "Lecture au-del? de la fin de fichier"},
      {"fail open 1 errno 101", "Disque plein"},
      {"fail open 1 errno 106", "Saisie num?rique incorrecte"},
      {"fail open 1 errno 107", "Erreur E/S 107"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    RunOptions o = Command(Program::kKdrio, {"ea", "0"});
    o.board = c.board + "\n";
    const RunResult r = RunProgram(o);
    EXPECT_STATUS(r, 1);
    EXPECT_OUTPUT(r, "");
    EXPECT_REPORT(r, "EInOutError", "kdrio", c.message);
    const std::string code = c.board.substr(c.board.rfind(' ') + 1);
    EXPECT_EQ(r.trace, HeldUntilFailure({"open O_RDWR FAIL errno=" + code}));
  }
}

TEST_F(Failures, AShortReadIsCode100) {
  RunOptions o = Command(Program::kKdrio, {"ea", "0"});
  o.board = "fail read 1 short\n";
  const RunResult r = RunProgram(o);
  EXPECT_STATUS(r, 1);
  EXPECT_OUTPUT(r, "");
  EXPECT_REPORT(r, "EInOutError", "kdrio", "Lecture au-del? de la fin de fichier");
  EXPECT_EQ(Lines(r.trace), Lines(HeldUntilFailure({"open O_RDWR", "seek 0x300", "write 0x300 0x04", "close",
                                                    "open O_RDWR", "seek 0x301", "read 0x301 FAIL short"})));
}

TEST_F(Failures, APortFailureLeavesKdriofsResultFileEmpty) {
  WriteFile(ResultFile(), "line of an earlier run\n");
  RunOptions o = Command(Program::kKdriof, {"ea", "0"});
  o.board = "fail open 1 errno 13\n";
  const RunResult r = RunProgram(o);
  EXPECT_STATUS(r, 1);
  EXPECT_OUTPUT(r, "");
  EXPECT_REPORT(r, "EInOutError", "kdriof", "Erreur E/S 13");
  EXPECT_TRUE(FileHolds(ResultFile(), ""));
}

TEST_F(Failures, FixedTextsFollowTheCharacterSetOfTheLocale) {
  const struct {
    std::string locale;
    const Accents* accents;
  } locales[] = {
      {"C", &kAscii},
      {"POSIX", &kAscii},
      {"xx_XX.UTF-8", &kAscii},  // cannot be loaded: the C locale stays
      {"C.utf8", &kUtf8},
      {"fr_FR.UTF-8", &kUtf8},
      {"fr_FR.ISO-8859-1", &kLatin1},
  };
  for (const auto& l : locales) {
    const Accents& a = *l.accents;
    const struct {
      std::vector<std::string> args;
      std::string board;
      std::string failure_class, message;
    } cases[] = {
        {{"ea", "1e400"}, "", "EOverflow", OverflowText(a)},
        {{"rsa", "1e19"}, "", "EInvalidOp", InvalidOpText(a)},
        {{"ea", "0"}, "fail open 1 errno 5\n", "EInOutError", AccessDeniedText(a)},
        {{"ea", "0"}, "fail read 1 short\n", "EInOutError",
         "Lecture au-del" + a.a_grave + " de la fin de fichier"},
        {{"ea", "0"}, "fail open 1 errno 106\n", "EInOutError",
         "Saisie num" + a.e_acute + "rique incorrecte"},
        // Texts from outside are never converted.
        {{"ea", "\xE9"}, "", "EConvertError", NotANumber("\xE9")},
        {{"ea", "\xC3\xA9"}, "", "EConvertError", NotANumber("\xC3\xA9")},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE("LC_ALL=" + l.locale + " kdrio " + c.args[0] + " " + Escape(c.args[1]) + " " +
                   c.board);
      RunOptions o = Command(Program::kKdrio, c.args);
      if (l.locale == "xx_XX.UTF-8") {
        o.env.push_back("LC_ALL=xx_XX.UTF-8");
      } else {
        UseLocale(&o, l.locale);
      }
      o.board = c.board;
      const RunResult r = RunProgram(o);
      EXPECT_REPORT(r, c.failure_class, "kdrio", c.message);
    }
  }
}

// A program started with standard error closed must not let its report land in the
// result file or in the port device that took descriptor 2.
TEST_F(Failures, WithStandardErrorClosedAFailingRunShowsNothingAndEndsAsUsual) {
  const std::string earlier = "line of an earlier run\n";
  const struct {
    Program program;
    std::vector<std::string> args;
    std::string board;
    int status;  // -1: death by SIGFPE
    std::string file;
  } cases[] = {
      {Program::kKdrio, {"titre", "x"}, "", 1, earlier},
      {Program::kKdriof, {"titre", "x"}, "", 1, earlier},
      {Program::kKdrio, {"ea", "1e400"}, "", -1, earlier},
      {Program::kKdriof, {"rsa", "1e19"}, "", -1, ""},
      {Program::kKdrio, {"ea", "0"}, "fail seek 1 errno 29\n", 1, earlier},
      {Program::kKdriof, {"ea", "0"}, "fail seek 1 errno 29\n", 1, ""},
      {Program::kKdriof, {"ea", "0"}, "fail open 1 errno 13\n", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(NameOf(c.program)) + " " + c.args[0] + " " + c.args[1] + " " +
                 c.board);
    WriteFile(ResultFile(), earlier);
    RunOptions o = Command(c.program, c.args);
    o.err = Stream::kClosed;
    o.board = c.board;
    const RunResult r = RunProgram(o);
    if (c.status < 0) {
      EXPECT_KILLED_BY(r, SIGFPE);
    } else {
      EXPECT_STATUS(r, c.status);
    }
    EXPECT_OUTPUT(r, "");
    EXPECT_TRUE(FileHolds(ResultFile(), c.file));
    if (c.board.find("seek") != std::string::npos) {
      // Nothing reaches the board after the failed step.
      EXPECT_EQ(r.trace, HeldUntilFailure({"open O_RDWR", "seek 0x300 FAIL errno=29"}));
    } else if (c.board.find("open") != std::string::npos) {
      EXPECT_EQ(r.trace, HeldUntilFailure({"open O_RDWR FAIL errno=13"}));
    } else {
      EXPECT_TRUE(r.trace.empty());
    }
  }
}

// Where standard error is closed and cannot be reopened on /dev/null (the open or
// the dup2 refused), a later open could take descriptor 2: the run ends at once with
// status 1, before the result file or the port device is opened.
TEST_F(Failures, StandardErrorThatCannotBeReopenedEndsTheRunBeforeAnythingIsOpened) {
  const std::string earlier = "line of an earlier run\n";
  const struct {
    const char* how;
    Stream in;
    RefusedCall refused;
  } faults[] = {
      // Only the open of /dev/null is write-only; the loader's, the port device's and
      // the result file's opens have other flags.
      {"the open of /dev/null refused", Stream::kNull, {SYS_openat, EMFILE, O_WRONLY, 2}},
      // With standard input closed too, /dev/null lands on 0 and must be moved to 2.
      {"the dup2 refused", Stream::kClosed, {SYS_dup2, EBADF}},
  };
  for (const auto& fault : faults) {
    for (Program p : kBothPrograms) {
      SCOPED_TRACE(std::string(NameOf(p)) + ", " + fault.how);
      WriteFile(ResultFile(), earlier);
      RunOptions o = Command(p, {p == Program::kKdrio ? "ea" : "titre", "0"});
      o.in = fault.in;
      o.err = Stream::kClosed;
      o.refused_calls = {fault.refused};
      const RunResult r = RunProgram(o);
      EXPECT_STATUS(r, 1);
      EXPECT_OUTPUT(r, "");
      EXPECT_TRUE(FileHolds(ResultFile(), earlier));
      EXPECT_TRUE(r.trace.empty());
    }
  }
}

}  // namespace
}  // namespace kdrtest
