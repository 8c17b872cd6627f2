// kdr sample's output where it is not a plain new file: a log it appends to, or a
// descriptor it shares, keeps every byte it held when a file-size limit or a full
// disk cuts a record, and the file then ends with a whole record.
#include <unistd.h>

#include "blackbox/kdr_fixture.h"

namespace kdrtest {
namespace {

// Lines of an earlier run: what a log holds before this one appends.
std::string EarlierLog(size_t lines) {
  std::string log;
  for (size_t i = 0; i < lines; ++i) log += "earlier," + std::to_string(i) + ",2027-01-01T00:00:00.000000Z,0,1,0,1,0\n";
  return log;
}

// After the earlier bytes: this run's header and records, each whole, numbered
// from 0, with the four fields and `columns` values; the records' count.
::testing::AssertionResult HeaderAndWholeRecords(const std::string& text, size_t columns, size_t* count) {
  *count = 0;
  if (text.empty() || text.back() != '\n') return ::testing::AssertionFailure() << "ends in a cut line: " << Escape(text);
  const Trace lines = SplitLines(text.substr(0, text.size() - 1));
  if (lines[0].rfind("seq,monotonic,time,missed,", 0) != 0)
    return ::testing::AssertionFailure() << "no header: " << lines[0];
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t commas = 0;
    for (char c : lines[i]) commas += c == ',';
    if (commas != 3 + columns || lines[i].rfind(std::to_string(i - 1) + ",", 0) != 0)
      return ::testing::AssertionFailure() << "not a whole record in its place: " << lines[i];
    ++*count;
  }
  return ::testing::AssertionSuccess();
}

class KdrSampleOutput : public KdrTest {
 protected:
  // A shell that puts the earlier log in `folder`, a fresh tmpfs of 48 KiB first
  // where `full_disk`, runs the sample with `records` as its output, then prints
  // the log and kdr's status.
  RunOptions InShell(const std::string& records, bool full_disk, const std::string& earlier) const {
    const std::string folder = tmp_ / "logs";
    MakeDirs(folder, 0755);
    WriteFile(tmp_ / "earlier", earlier);
    const std::string sample = "\"$0\" sample -r 900 -n 5000 eb0-3";
    std::string script = "set -u; dir=$1\n";
    if (full_disk) script += "mount -t tmpfs -o size=48k kdrtest \"$dir\" || exit 99\n";
    script += "cp \"$2\" \"$dir/log\"\n";
    if (records == ">>") script += sample + " >>\"$dir/log\"\n";
    if (records == "1<>") script += "exec 3<>\"$dir/log\"; cat <&3 >/dev/null; " + sample + " 1>&3\n";
    if (records == "-o") script += sample + " -o \"$dir/log\"\n";
    script += "echo \"status $?\" >&2; cat \"$dir/log\"\n";
    RunOptions o = Kdr({}, "");
    if (full_disk) {
      o.program = "/usr/bin/unshare";
      o.argv = {"unshare", "-m", "/bin/sh", "-c", script, bin_ + "/kdr", folder, tmp_ / "earlier"};
    } else {
      o.program = "/bin/sh";
      o.argv = {"sh", "-c", script, bin_ + "/kdr", folder, tmp_ / "earlier"};
    }
    return o;
  }
};

// The log after a run cut by a limit or a full disk, with the records sent as
// `records`: the earlier bytes, then whole records only.
void ExpectEarlierBytesAndWholeRecords(const RunResult& r, const std::string& kept, const char* error) {
  EXPECT_NE(r.err.find("kdr: sample: cannot write "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nstatus 1\n"), std::string::npos) << r.err;
  ASSERT_GE(r.out.size(), kept.size());
  EXPECT_TRUE(r.out.compare(0, kept.size(), kept) == 0) << "the earlier bytes were lost: " << r.out.size()
                                                        << " bytes left";
  size_t count = 0;
  EXPECT_TRUE(HeaderAndWholeRecords(r.out.substr(kept.size()), 4, &count));
  EXPECT_GT(count, 10u);
}

// -o makes a new file: nothing of the earlier one stays, by design.
const char* const kOutputs[] = {">>", "1<>", "-o"};

TEST_F(KdrSampleOutput, AFileSizeLimitKeepsTheEarlierBytesAndEndsWithAWholeRecord) {
  const std::string earlier = EarlierLog(400);  // some 20 kB
  for (const std::string records : kOutputs) {
    SCOPED_TRACE(records);
    RunOptions o = InShell(records, false, earlier);
    o.file_size_limit = earlier.size() + 2000;
    const RunResult r = RunProgram(o);
    EXPECT_STATUS(r, 0);
    ExpectEarlierBytesAndWholeRecords(r, records == "-o" ? "" : earlier, "File too large\n");
  }
}

TEST_F(KdrSampleOutput, AFullDiskKeepsTheEarlierBytesAndEndsWithAWholeRecord) {
  if (geteuid() != 0 || system("unshare -m true 2>/dev/null") != 0)
    GTEST_SKIP() << "a full disk needs root and a private mount namespace for a small tmpfs";
  const std::string earlier = EarlierLog(400);
  for (const std::string records : kOutputs) {
    SCOPED_TRACE(records);
    const RunResult r = RunProgram(InShell(records, true, earlier));
    EXPECT_STATUS(r, 0);
    ExpectEarlierBytesAndWholeRecords(r, records == "-o" ? "" : earlier, "No space left on device\n");
  }
}

}  // namespace
}  // namespace kdrtest
