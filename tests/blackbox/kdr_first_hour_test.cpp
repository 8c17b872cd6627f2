// A new user's first runs of kdr: where the port device is missing or closed to
// them, the report stays kdrio's and one line after it says where to look; a
// sample writes no header before the board has answered; the usage answers
// after a subcommand too.
#include <sys/stat.h>
#include <unistd.h>

#include "blackbox/elevated.h"
#include "blackbox/kdr_fixture.h"

namespace kdrtest {
namespace {

const std::string kNoDeviceHint =
    "kdr: no /dev/port, the board's device, on this machine: 'kdr-access check' tells what it needs; "
    "'kdrsim kdr ...' runs kdr on the simulated board\n";
const std::string kRefusedHint =
    "kdr: /dev/port, the board's device, is not open to you: 'kdr-access check' tells what is missing; "
    "'kdrsim kdr ...' runs kdr on the simulated board\n";

class KdrFirstHour : public KdrTest {
 protected:
  // kdr off the simulated board, where /dev/port is the folder's `port` (none: no
  // device at all). Empty, with the reason in *skip, where the test cannot
  // arrange that without reaching a real device.
  std::optional<RunOptions> OffTheBoard(const std::vector<std::string>& args, std::string* skip,
                                        bool device_refused = false) const {
    RunOptions o = Kdr(args, "");
    o.board.reset();
    o.program = bin_ + "/kdr";
    if (geteuid() == 0) {
      const std::string dev = tmp_ / "dev";
      MakeDirs(dev, 0755);
      if (device_refused) {
        WriteFile(dev + "/port", std::string(0x400, '\0'));
        chmod((dev + "/port").c_str(), 0600);
        // A copy: the build tree may lie where the caller cannot reach.
        o.program = tmp_ / "kdr";
        o.argv[0] = o.program;
        CopyFile(KdrPath(), o.program, 0755);
        chmod(tmp_.path().c_str(), 0755);
        o.uid = kCaller;
        o.gid = kCaller;
      }
      o.device_folder = dev;
      return o;
    }
    struct stat device;
    if (device_refused) {
      *skip = "needs root for a stand-in port device that the caller may not open";
    } else if (lstat("/dev/port", &device) == 0) {
      *skip = "/dev/port exists, and only root can hide it in a private mount namespace";
    } else {
      return o;
    }
    return std::nullopt;
  }
};

TEST_F(KdrFirstHour, WithoutThePortDeviceALineAfterTheReportSaysWhereToLook) {
  std::string skip;
  std::optional<RunOptions> sample = OffTheBoard({"sample", "-n", "2", "ead0"}, &skip);
  if (!sample) GTEST_SKIP() << skip;
  RunResult r = RunProgram(*sample);
  EXPECT_OUTPUT(r, "");  // no header before the board has answered
  const size_t hint = r.err.find("kdr: no /dev/port");
  ASSERT_NE(hint, std::string::npos) << r.err;
  EXPECT_TRUE(ReportIs(r.err.substr(0, hint), "EInOutError", "kdr", "Fichier introuvable"));
  EXPECT_TRUE(BytesAre(r.err.substr(hint), kNoDeviceHint));
  EXPECT_STATUS(r, 1);

  WriteFile(tmp_ / "requests", "titre\nea 0\n");
  RunOptions session = *OffTheBoard({"session"}, &skip);
  session.in = Stream::kFile;
  session.in_file = tmp_ / "requests";
  r = RunProgram(session);
  EXPECT_OUTPUT(r, "ok KDR\nfail EInOutError 2 Fichier introuvable.\n");
  EXPECT_TRUE(BytesAre(r.err, kNoDeviceHint));
  EXPECT_STATUS(r, 0);

  // The view, on a terminal of its own made before /dev is hidden (root: in a
  // private mount namespace): the same lines, before it takes the screen.
  RunOptions view = Kdr({}, "");
  view.board.reset();
  view.program = "/usr/bin/python3";
  view.argv = {"python3", "-c",
               "import os, pty, subprocess, sys\n"
               "terminal, other_end = pty.openpty()\n"
               "run = subprocess.run(sys.argv[1:], stdout=other_end, stderr=subprocess.PIPE, timeout=10)\n"
               "os.close(other_end)\n"
               "try:\n"
               "    shown = os.read(terminal, 65536)\n"
               "except OSError:  # nothing was written, and the other end is closed\n"
               "    shown = b''\n"
               "sys.stdout.write(str(run.returncode) + ' ' + str(len(shown)) + '\\n')\n"
               "sys.stdout.flush()\n"
               "os.write(2, run.stderr)\n"};
  const std::vector<std::string> kdr_view = {bin_ + "/kdr", "sample", "--view", "-n", "1"};
  if (geteuid() == 0)
    view.argv.insert(view.argv.end(), {"unshare", "-m", "/bin/sh", "-c",
                                       "mount -t tmpfs kdrtest /dev && exec \"$@\"", "sh"});
  view.argv.insert(view.argv.end(), kdr_view.begin(), kdr_view.end());
  r = RunProgram(view);
  EXPECT_OUTPUT(r, "1 0\n");  // nothing drawn on the terminal
  const size_t view_hint = r.err.find("kdr: no /dev/port");
  ASSERT_NE(view_hint, std::string::npos) << r.err;
  EXPECT_TRUE(ReportIs(r.err.substr(0, view_hint), "EInOutError", "kdr", "Fichier introuvable"));
  EXPECT_TRUE(BytesAre(r.err.substr(view_hint), kNoDeviceHint));
}

TEST_F(KdrFirstHour, ADeviceClosedToTheCallerIsNamedToo) {
  std::string skip;
  std::optional<RunOptions> sample = OffTheBoard({"sample", "-n", "2", "ead0"}, &skip, true);
  if (!sample) GTEST_SKIP() << skip;
  const RunResult r = RunProgram(*sample);
  EXPECT_OUTPUT(r, "");
  const size_t hint = r.err.find("kdr: /dev/port");
  ASSERT_NE(hint, std::string::npos) << r.err;
  EXPECT_TRUE(ReportIs(r.err.substr(0, hint), "EInOutError", "kdr", "Erreur E/S 13"));
  EXPECT_TRUE(BytesAre(r.err.substr(hint), kRefusedHint));
  EXPECT_STATUS(r, 1);
}

// A board whose first read fails: the run ends with the report alone, and no
// header waits in the file for records that never came.
TEST_F(KdrFirstHour, NoHeaderIsWrittenBeforeTheBoardHasAnswered) {
  const std::string file = tmp_ / "records.csv";
  const RunResult r = RunProgram(Kdr({"sample", "-n", "2", "-o", file, "eb0"}, "fail read 1 errno 5\n"));
  EXPECT_STATUS(r, 1);
  EXPECT_TRUE(FileHolds(file, ""));
  EXPECT_TRUE(ReportIs(r.err, "EInOutError", "kdr", "Acc\xC3\xA8s au fichier refus\xC3\xA9"));
}

TEST_F(KdrFirstHour, HelpAnswersAfterASubcommandToo) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"session", "--help"}, {"session", "-h"}, {"sample", "--help"}, {"sample", "-r", "5", "-h"}}) {
    SCOPED_TRACE(Shown(args));
    const RunResult r = RunProgram(Kdr(args, ""));
    EXPECT_EQ(r.out.rfind("Usage: kdr session\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nSee kdr(1).\n"), std::string::npos) << "the usage is cut";
    EXPECT_NO_STDERR(r);
    EXPECT_STATUS(r, 0);
    EXPECT_TRUE(r.trace.empty()) << Lines(r.trace);
  }
}

}  // namespace
}  // namespace kdrtest
