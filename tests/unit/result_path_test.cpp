// Where kdriof puts fdll32.txt: beside the program path as the caller passed it,
// made absolute and normalised as text.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "frontend/result_path.h"

namespace {

namespace fs = std::filesystem;

// A false return becomes nullopt, so a test can compare success and failure in one expression. On
// success the text is read up to its terminating NUL, which the called function must have written.
std::optional<std::string> PathFor(const std::string& program_path) {
  std::vector<char> out(kdr::kResultPathCapacity);
  if (!kdr::ResultFilePath(program_path.c_str(), out.data(), out.size())) return std::nullopt;
  return std::string(out.data());
}

// The home directory is copied into a string at once, because getpwnam returns storage that a
// later password lookup may overwrite. An unknown user gives an empty string.
std::string HomeOf(const char* user) {
  const passwd* pw = getpwnam(user);
  return pw != nullptr ? pw->pw_dir : "";
}

// A scratch tree <top>/work (the working directory) and <top>/home ($HOME); the
// working directory and HOME are put back afterwards.
class ResultFilePath : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kdrtest-path-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // Links in the path of the temporary directory are resolved here, because the system reports
    // the working directory without links. Otherwise the expected texts built from top_ could
    // differ from the results for relative paths.
    top_ = fs::canonical(pattern).string();
    work_ = top_ + "/work";
    home_ = top_ + "/home";
    fs::create_directories(work_);
    fs::create_directories(home_ + "/x");
    old_cwd_ = fs::current_path().string();
    const char* home = getenv("HOME");
    // The text is copied before setenv below, which may invalidate the pointer from getenv.
    if (home != nullptr) old_home_ = home;
    ASSERT_EQ(chdir(work_.c_str()), 0);
    setenv("HOME", home_.c_str(), 1);
  }

  void TearDown() override {
    // Leaving the scratch tree comes before its removal, so the process does not stay in a deleted
    // directory. ADD_FAILURE records the problem without returning, so HOME is still restored and
    // the tree still removed.
    if (chdir(old_cwd_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << old_cwd_;
    if (old_home_) {
      setenv("HOME", old_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    // With an error code argument, remove_all reports a failed removal there instead of throwing
    // out of TearDown.
    std::error_code ignored;
    fs::remove_all(top_, ignored);
  }

  std::string top_, work_, home_, old_cwd_;
  // Empty when HOME was not set at all, which TearDown must restore differently from a HOME set to
  // an empty text.
  std::optional<std::string> old_home_;
};

// The expected texts fix the order of the steps: the path is made absolute and normalised first,
// and only then loses its last component. So "." becomes <top>/work and then <top>, whereas
// "./kdriof" becomes <top>/work/kdriof and then <top>/work.
TEST_F(ResultFilePath, LiesInTheDirectoryOfTheProgramPathAsGiven) {
  const std::string parent_of_top = top_.substr(0, top_.rfind('/'));
  const struct {
    std::string program;
    std::string file;
  } cases[] = {
      {"/opt/board/bin/kdriof", "/opt/board/bin/fdll32.txt"},
      {"./kdriof", work_ + "/fdll32.txt"},
      {"../bin/kdriof", top_ + "/bin/fdll32.txt"},
      {"kdriof", work_ + "/fdll32.txt"},
      {"sub/dir/kdriof", work_ + "/sub/dir/fdll32.txt"},
      // In the root directory: its own "/" is kept before "/fdll32.txt", also when
      // the path only normalises to it.
      {"/kdriof", "//fdll32.txt"},
      {"//kdriof", "//fdll32.txt"},
      {"/../kdriof", "//fdll32.txt"},
      {"/./kdriof", "//fdll32.txt"},
      {"/", "//fdll32.txt"},
      {"/..", "//fdll32.txt"},
      {"", "/fdll32.txt"},
      {"//opt///board//kdriof", "/opt/board/fdll32.txt"},
      {"/opt/./board/./kdriof", "/opt/board/fdll32.txt"},
      {"/opt/x/../board/kdriof", "/opt/board/fdll32.txt"},
      {"/opt/x/y/../../board/kdriof", "/opt/board/fdll32.txt"},
      {"././kdriof", work_ + "/fdll32.txt"},
      {".", top_ + "/fdll32.txt"},
      {"..", parent_of_top + "/fdll32.txt"},
      {"/../opt/kdriof", "/opt/fdll32.txt"},
      // Only "." and ".." themselves are special: other names that begin with a dot
      // are ordinary components.
      {"/a/.b/kdriof", "/a/.b/fdll32.txt"},
      {"/a/.b/../kdriof", "/a/fdll32.txt"},
      {"./.x/kdriof", work_ + "/.x/fdll32.txt"},
      {"/a/..b/kdriof", "/a/..b/fdll32.txt"},
      {"/a/.../kdriof", "/a/.../fdll32.txt"},
      {"/a/b./kdriof", "/a/b./fdll32.txt"},
      {"/a/.kdriof", "/a/fdll32.txt"},
      {"../../../../../../../../../../kdriof", "//fdll32.txt"},
      // Only the leading home-directory reference is expanded.
      {"~", top_ + "/fdll32.txt"},
      {"~/kdriof", home_ + "/fdll32.txt"},
      {"~/bin/../kdriof", home_ + "/fdll32.txt"},
      {"~root/kdriof", HomeOf("root") + "/fdll32.txt"},
      {"~kdr-no-such-user/kdriof", work_ + "/~kdr-no-such-user/fdll32.txt"},
      {"a~/kdriof", work_ + "/a~/fdll32.txt"},
      {"$HOME/kdriof", work_ + "/$HOME/fdll32.txt"},
      {"~/$HOME/kdriof", home_ + "/$HOME/fdll32.txt"},
      {"~/*/kdriof", home_ + "/*/fdll32.txt"},  // ~/x exists: no pattern matching
      {"~/a b/kdriof", home_ + "/a b/fdll32.txt"},
      {"~/$(echo x)/kdriof", home_ + "/$(echo x)/fdll32.txt"},
      {"~/`echo x`/kdriof", home_ + "/`echo x`/fdll32.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("program path \"" + c.program + "\"");
    // Cleared for each case so that the failure message below cannot show an error left by an
    // earlier call.
    errno = 0;
    const std::optional<std::string> file = PathFor(c.program);
    // This must be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(file.has_value()) << strerror(errno);
    EXPECT_EQ(*file, c.file);
  }
}

TEST_F(ResultFilePath, RootAsWorkingDirectoryGetsNoSecondSlash) {
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(PathFor("kdriof"), "//fdll32.txt");
  EXPECT_EQ(PathFor("bin/kdriof"), "/bin/fdll32.txt");
}

// The expansion puts two slashes in a row before "kdriof", and they must collapse into one.
TEST_F(ResultFilePath, TildeUsesHomeWithItsTrailingSlashNormalised) {
  setenv("HOME", (home_ + "/").c_str(), 1);
  EXPECT_EQ(PathFor("~/kdriof"), home_ + "/fdll32.txt");
}

// As in the shell, a HOME that is set but empty stands for nothing.
TEST_F(ResultFilePath, TildeWithAnEmptyHomeIsLeftOut) {
  // "~/kdriof" shrinks to "/kdriof", which lies in the root directory and so keeps the root's own
  // slash. "~/opt/kdriof" shrinks to "/opt/kdriof", an ordinary absolute path.
  setenv("HOME", "", 1);
  EXPECT_EQ(PathFor("~/kdriof"), "//fdll32.txt");
  EXPECT_EQ(PathFor("~/opt/kdriof"), "/opt/fdll32.txt");
}

TEST_F(ResultFilePath, TildeWithoutHomeUsesThePasswordDatabase) {
  unsetenv("HOME");
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  // Copied before PathFor runs, as another password lookup could overwrite the record.
  const std::string home = pw->pw_dir;
  EXPECT_EQ(PathFor("~/kdriof"), (home == "/" ? "" : home) + "/fdll32.txt");
}

TEST_F(ResultFilePath, LinksAreNotFollowed) {
  // <work>/link points elsewhere; "link/.." is taken as text, i.e. <work>.
  fs::create_directories(top_ + "/elsewhere/deep");
  // Following the link would turn "link/.." into <top>/elsewhere, so the two readings give
  // different results.
  fs::create_directory_symlink(top_ + "/elsewhere/deep", work_ + "/link");
  EXPECT_EQ(PathFor("link/../kdriof"), work_ + "/fdll32.txt");
  EXPECT_EQ(PathFor(work_ + "/link/kdriof"), work_ + "/link/fdll32.txt");
}

TEST_F(ResultFilePath, WithoutAWorkingDirectoryOnlyRelativePathsFail) {
  const std::string gone = top_ + "/gone";
  fs::create_directory(gone);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  // The process remains in the removed directory, so asking for the working directory now fails.
  // An absolute path does not need it.
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  errno = 0;
  EXPECT_EQ(PathFor("kdriof"), std::nullopt);
  EXPECT_NE(errno, 0);
  EXPECT_EQ(PathFor("/opt/board/kdriof"), "/opt/board/fdll32.txt");
}

TEST_F(ResultFilePath, FailsWithENAMETOOLONGWhenThePathDoesNotFit) {
  const std::string expected = "/opt/board/fdll32.txt";
  // The extra byte is for the terminating NUL: the expected text has 21 characters, so 22 bytes
  // are an exact fit. The second call passes a capacity of 21, which holds the characters but not
  // the NUL, and must fail.
  std::vector<char> out(expected.size() + 1);
  ASSERT_TRUE(kdr::ResultFilePath("/opt/board/kdriof", out.data(), out.size()));
  EXPECT_EQ(std::string(out.data()), expected);
  errno = 0;
  EXPECT_FALSE(kdr::ResultFilePath("/opt/board/kdriof", out.data(), expected.size()));
  EXPECT_EQ(errno, ENAMETOOLONG);
}

}  // namespace
