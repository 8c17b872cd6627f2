// A kdr session holds nothing beyond its caller's rights once it reads requests:
// the ids are the caller's, saved ones too, no capability is left, and the process
// is not dumpable, on every path: where the port device's open failed after the
// lock's (a descriptor limit), and where the port right came as an ambient
// capability, which the kernel leaves dumpable; and kdr sample once its device is
// open. Needs root (copies that gain rights at exec, an ambient capability, a
// stand-in port device in a private mount namespace).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "elevated.h"

namespace kdrtest {
namespace {

enum class Start { kSetUserIdRoot, kCapabilityPermitted, kAmbientCapability };

struct Case {
  const char* name;
  Start start;
  bool descriptor_limit;  // room for the lock's descriptor, not for the device's
  std::string answer;     // to "ea 0"
};

const std::string kTooManyFiles = "fail EInOutError 24 Erreur E/S 24.\n";

const Case kCases[] = {
    {"set-user-ID root, the device's open refused", Start::kSetUserIdRoot, true, kTooManyFiles},
    {"cap_sys_rawio+p, the device's open refused", Start::kCapabilityPermitted, true, kTooManyFiles},
    {"an ambient cap_sys_rawio", Start::kAmbientCapability, false, "ok 0\n"},
    {"an ambient cap_sys_rawio, the device's open refused", Start::kAmbientCapability, true, kTooManyFiles},
};

class KdrRights : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root to make copies that gain rights at exec, an ambient capability and a stand-in "
                      "port device";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing (Debian package util-linux)";
    own_ = tmp_ / "own";
    MakeDirs(own_, 0755);
    ASSERT_EQ(chown(own_.c_str(), kCaller, kCaller), 0);
    MakeDirs(tmp_ / "dev", 0755);
    WriteFile(tmp_ / "dev/port", std::string(0x400, '\0'));
  }

  // The run as the caller, its requests from a FIFO the test writes.
  RunOptions Session(const Case& c, const std::string& copy, const std::string& requests) const {
    // Descriptors 3 and up, which the test's own runner may hand down, closed: the
    // lock's descriptor takes 3, and the device's open finds no room.
    const std::string script =
        std::string(c.descriptor_limit ? "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n 4; " : "") +
        "exec \"$0\" session";
    RunOptions o;
    o.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    o.cwd = own_;
    o.device_folder = tmp_ / "dev";
    o.in = Stream::kFile;
    o.in_file = requests;
    if (c.start == Start::kAmbientCapability) {
      o.program = "/usr/bin/setpriv";
      o.argv = {"setpriv", "--reuid=" + std::to_string(kCaller), "--regid=" + std::to_string(kCaller),
                "--clear-groups", "--inh-caps=+sys_rawio", "--ambient-caps=+sys_rawio", "/bin/sh", "-c",
                script, copy};
    } else {
      o.program = "/bin/sh";
      o.argv = {"sh", "-c", script, copy};
      o.uid = kCaller;
      o.gid = kCaller;
    }
    return o;
  }

  TempDir tmp_;
  std::string own_;
};

TEST_F(KdrRights, EveryRightIsGivenUpBeforeTheFirstRequestOnEveryPath) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string copy = tmp_ / "kdr", skip;
    unlink(copy.c_str());
    if (c.start == Start::kAmbientCapability) {
      CopyFile(KdrPath(), copy, 0755);
    } else {
      copy = MakeCopy(tmp_.path(), KdrPath(), "kdr",
                      c.start == Start::kSetUserIdRoot ? Grant::kSetUserIdRoot : Grant::kCapabilityPermitted, &skip);
      if (copy.empty()) GTEST_SKIP() << skip;
    }
    // Root's alone for the set-user-ID copy; the capability does not pass the mode.
    ASSERT_EQ(chmod((tmp_ / "dev/port").c_str(), c.start == Start::kSetUserIdRoot ? 0600 : 0666), 0);
    const std::string requests = own_ + "/requests";
    unlink(requests.c_str());
    ASSERT_EQ(mkfifo(requests.c_str(), 0600), 0) << strerror(errno);
    ASSERT_EQ(chown(requests.c_str(), kCaller, kCaller), 0);

    RunResult result;
    std::thread run([&] { result = RunProgram(Session(c, copy, requests)); });
    const int writer = open(requests.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the session's open
    ASSERT_GE(writer, 0);
    EXPECT_EQ(write(writer, "ea 0\n", 5), 5);
    const pid_t pid = FindHeldChild("kdr", SYS_read);
    if (pid != 0) {
      const std::string proc = "/proc/" + std::to_string(pid);
      const std::string status = ReadFile(proc + "/status").value_or("");
      EXPECT_EQ(StatusLine(status, "Uid"), Ids(kCaller, kCaller, kCaller, kCaller));
      EXPECT_EQ(StatusLine(status, "Gid"), Ids(kCaller, kCaller, kCaller, kCaller));
      for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) EXPECT_EQ(StatusLine(status, set), CapabilitySet(0)) << set;
      // The kernel gives the entries of a process that is not dumpable to root.
      struct stat entry;
      EXPECT_EQ(stat((proc + "/status").c_str(), &entry), 0);
      EXPECT_EQ(entry.st_uid, 0u) << "the session is dumpable: the caller may take its descriptors";
    } else {
      ADD_FAILURE() << "the session was never seen waiting for its next request";
    }
    close(writer);
    run.join();
    EXPECT_OUTPUT(result, c.answer);
    EXPECT_STATUS(result, 0);
  }
}

// kdr sample keeps the device for its run and gives every right up once it is
// open: seen while its records wait in a full pipe.
TEST_F(KdrRights, SampleGivesEveryRightUpOnceTheDeviceIsOpen) {
  std::string skip;
  const std::string copy = MakeCopy(tmp_.path(), KdrPath(), "kdr", Grant::kSetUserIdRoot, &skip);
  if (copy.empty()) GTEST_SKIP() << skip;
  ASSERT_EQ(chmod((tmp_ / "dev/port").c_str(), 0600), 0);
  const std::string records = own_ + "/records";
  ASSERT_EQ(mkfifo(records.c_str(), 0600), 0) << strerror(errno);
  ASSERT_EQ(chown(records.c_str(), kCaller, kCaller), 0);
  RunOptions o;
  o.program = copy;
  o.argv = {copy, "sample", "-r", "2000", "eb0-15"};
  o.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  o.cwd = own_;
  o.device_folder = tmp_ / "dev";
  o.out = Stream::kFile;
  o.out_file = records;
  o.uid = kCaller;
  o.gid = kCaller;
  RunResult result;
  std::thread run([&] { result = RunProgram(o); });
  const int reader = open(records.c_str(), O_RDONLY | O_CLOEXEC);  // never read: the pipe fills
  ASSERT_GE(reader, 0);
  const pid_t pid = FindHeldChild("kdr", SYS_write);
  if (pid != 0) {
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status").value_or("");
    EXPECT_EQ(StatusLine(status, "Uid"), Ids(kCaller, kCaller, kCaller, kCaller));
    EXPECT_EQ(StatusLine(status, "CapPrm"), CapabilitySet(0));
    EXPECT_EQ(StatusLine(status, "CapEff"), CapabilitySet(0));
  } else {
    ADD_FAILURE() << "the sample was never seen waiting in its write";
  }
  close(reader);
  run.join();
  EXPECT_STATUS(result, 1);
  EXPECT_NE(result.err.find("kdr: sample: cannot write standard output: Broken pipe\n"), std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace kdrtest
