// A kdriof that runs with more rights than its caller (set-user-ID root) creates its
// result file with the caller's own rights: the caller chooses the program path and
// so the file's directory, and must not reach one it could not write itself.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "fixture.h"

namespace kdrtest {
namespace {

constexpr uid_t kCaller = 65534;  // an unprivileged user and group

class SetUserIdCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-ID root copy";
    struct statvfs fs;
    ASSERT_EQ(statvfs(tmp_.path().c_str(), &fs), 0);
    if (fs.f_flag & ST_NOSUID) GTEST_SKIP() << tmp_.path() << " is mounted nosuid";
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
    program_ = tmp_ / "kdriof";
    CopyFile(KdriofPath(), program_, 0755);
    ASSERT_EQ(chmod(program_.c_str(), 04755), 0);  // owned by root
  }

  RunResult RunAsCaller(const std::string& program_path) const {
    RunOptions o;
    o.program = program_;
    o.argv = {program_path, "titre"};
    o.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    o.cwd = tmp_.path();
    o.uid = kCaller;
    o.gid = kCaller;
    return RunProgram(o);
  }

  TempDir tmp_;
  std::string program_;
};

TEST_F(SetUserIdCopy, CannotPlaceTheResultFileWhereTheCallerMayNotWrite) {
  const std::string root_only = tmp_ / "root-only";
  MakeDirs(root_only, 0755);
  RunResult r = RunAsCaller(root_only + "/kdriof");
  EXPECT_OUTPUT(r, "");
  EXPECT_REPORT(r, "EInOutError", "kdriof", "Erreur E/S 13");
  EXPECT_STATUS(r, 1);
  EXPECT_TRUE(FileAbsent(root_only + "/fdll32.txt"));
}

TEST_F(SetUserIdCopy, WritesTheResultFileAsTheCallerInTheCallersOwnDirectory) {
  const std::string own = tmp_ / "own";
  MakeDirs(own, 0755);
  ASSERT_EQ(chown(own.c_str(), kCaller, kCaller), 0);
  RunResult r = RunAsCaller(own + "/kdriof");
  EXPECT_OUTPUT(r, "");
  EXPECT_NO_STDERR(r);
  EXPECT_STATUS(r, 0);
  EXPECT_TRUE(FileHolds(own + "/fdll32.txt", "KDR\n"));
  struct stat st;
  ASSERT_EQ(stat((own + "/fdll32.txt").c_str(), &st), 0);
  // Created with root's rights it would belong to root.
  EXPECT_EQ(st.st_uid, kCaller);
  EXPECT_EQ(st.st_gid, kCaller);
}

}  // namespace
}  // namespace kdrtest
