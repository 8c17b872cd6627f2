// Copies of the drivers that run with more rights than their caller (set-user-ID
// root, set-group-ID, a file capability) hold nothing beyond the caller's rights
// outside the port device's open, and kdrsim keeps every right to the real board
// from whatever it starts. Both need root to make such copies; an ordinary user's
// run skips them and says why.
#include <fcntl.h>
#include <sys/file.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "elevated.h"

namespace kdrtest {
namespace {

// What /proc/PID/status must show of a copy run by kCaller while it is held
// outside the port device's open: the caller's ids but for the saved ones, and no
// capability in effect.
struct Expected {
  Grant grant;
  unsigned saved_uid, saved_gid;
  uint64_t permitted;
};

constexpr Expected kScopes[] = {
    {Grant::kSetUserIdRoot, 0, kCaller, kPortRight},
    {Grant::kSetGroupIdRoot, kCaller, 0, 0},
    {Grant::kCapabilityPermitted, kCaller, kCaller, kPortRight},
    {Grant::kCapabilityEffective, kCaller, kCaller, kPortRight},
};

class ElevatedCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make set-user-ID and file-capability copies";
    own_ = tmp_ / "own";
    MakeDirs(own_, 0755);
    ASSERT_EQ(chown(own_.c_str(), kCaller, kCaller), 0);
  }

  // kdriof's result file as a FIFO of the caller's: the run waits in its open.
  std::string MakeFifo(const std::string& path) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << strerror(errno);
    EXPECT_EQ(chown(path.c_str(), kCaller, kCaller), 0);
    return path;
  }

  RunOptions AsCaller(const std::string& program, const std::vector<std::string>& argv) const {
    RunOptions o;
    o.program = program;
    o.argv = argv;
    o.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    o.cwd = own_;
    o.uid = kCaller;
    o.gid = kCaller;
    return o;
  }

  void ExpectCallerRights(pid_t pid, const Expected& e) {
    ASSERT_NE(pid, 0) << "the run was never seen waiting";
    std::optional<std::string> status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(StatusLine(*status, "Uid"), Ids(kCaller, kCaller, e.saved_uid, kCaller));
    EXPECT_EQ(StatusLine(*status, "Gid"), Ids(kCaller, kCaller, e.saved_gid, kCaller));
    EXPECT_EQ(StatusLine(*status, "CapEff"), CapabilitySet(0));
    EXPECT_EQ(StatusLine(*status, "CapPrm"), CapabilitySet(e.permitted));
    EXPECT_EQ(StatusLine(*status, "CapInh"), CapabilitySet(0));
    EXPECT_EQ(StatusLine(*status, "CapAmb"), CapabilitySet(0));
    EXPECT_EQ(StatusLine(*status, "CapBnd"), CallersBoundingSet());
  }

  TempDir tmp_;
  std::string own_;
};

TEST_F(ElevatedCopy, KdriofHoldsOnlyTheCallersRightsWhileItOpensTheResultFile) {
  for (const Expected& e : kScopes) {
    SCOPED_TRACE(NameOf(e.grant));
    std::string skip;
    const std::string copy = MakeCopy(tmp_.path(), KdriofPath(), "kdriof", e.grant, &skip);
    if (copy.empty()) GTEST_SKIP() << skip;
    const std::string fifo = MakeFifo(own_ + "/fdll32.txt");
    RunResult r;
    std::thread run([&] { r = RunProgram(AsCaller(copy, {own_ + "/kdriof", "titre"})); });
    ExpectCallerRights(FindHeldChild("kdriof", SYS_openat), e);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets the open go on
    ASSERT_GE(reader, 0);
    run.join();
    char line[16];
    ssize_t n = read(reader, line, sizeof line);
    close(reader);
    EXPECT_EQ(std::string(line, n > 0 ? static_cast<size_t>(n) : 0), "KDR\n");
    EXPECT_OUTPUT(r, "");
    EXPECT_NO_STDERR(r);
    EXPECT_STATUS(r, 0);
    unlink(fifo.c_str());
  }
}

// kdrio run by the caller with standard output or standard error a full pipe, read
// only once the run has been seen waiting in its write.
struct HeldWrite {
  RunResult result;
  std::string tail;  // what the program wrote after the filling
};

HeldWrite RunHeldInWrite(const RunOptions& options, bool on_stderr, const std::string& fifo,
                         const std::function<void(pid_t)>& while_held) {
  HeldWrite held;
  EXPECT_EQ(mkfifo(fifo.c_str(), 0666), 0) << strerror(errno);
  chmod(fifo.c_str(), 0666);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (reader < 0) {
    ADD_FAILURE() << "cannot open the FIFO " << fifo << ": " << strerror(errno);
    return held;
  }
  const size_t filled = FillPipe(fifo);

  RunOptions o = options;
  (on_stderr ? o.err : o.out) = Stream::kFile;
  (on_stderr ? o.err_file : o.out_file) = fifo;
  std::thread run([&] { held.result = RunProgram(o); });
  while_held(FindHeldChild(std::filesystem::path(o.program).filename(), SYS_write));
  const std::string seen = ReadUntilWritersGone(reader);  // the last writer: the program
  close(reader);
  run.join();
  EXPECT_GE(seen.size(), filled);
  if (seen.size() >= filled) held.tail = seen.substr(filled);
  unlink(fifo.c_str());
  return held;
}

TEST_F(ElevatedCopy, KdrioHoldsOnlyTheCallersRightsWhileItWritesToAFullPipe) {
  for (const Expected& e : kScopes) {
    SCOPED_TRACE(NameOf(e.grant));
    std::string skip;
    const std::string copy = MakeCopy(tmp_.path(), KdrioPath(), "kdrio", e.grant, &skip);
    if (copy.empty()) GTEST_SKIP() << skip;
    HeldWrite held = RunHeldInWrite(AsCaller(copy, {copy, "titre"}), false, tmp_ / "stdout",
                                    [&](pid_t pid) { ExpectCallerRights(pid, e); });
    EXPECT_EQ(held.tail, "KDR\n");
    EXPECT_NO_STDERR(held.result);
    EXPECT_STATUS(held.result, 0);
  }
}

// After the port device's open, failed or not, the rights are the caller's again:
// seen while the failure report waits in its write. Only where there is no port
// device, which such a copy would otherwise really open.
TEST_F(ElevatedCopy, KdrioGivesTheRightsBackAfterThePortDevicesOpen) {
  struct stat device;
  if (lstat("/dev/port", &device) == 0 || errno != ENOENT)
    GTEST_SKIP() << "/dev/port exists: a copy with extra rights would open the real device";
  for (const Expected& e : kScopes) {
    SCOPED_TRACE(NameOf(e.grant));
    std::string skip;
    const std::string copy = MakeCopy(tmp_.path(), KdrioPath(), "kdrio", e.grant, &skip);
    if (copy.empty()) GTEST_SKIP() << skip;
    HeldWrite held = RunHeldInWrite(AsCaller(copy, {copy, "ea", "0"}), true, tmp_ / "stderr",
                                    [&](pid_t pid) { ExpectCallerRights(pid, e); });
    EXPECT_TRUE(ReportIs(held.tail, "EInOutError", "kdrio", "Fichier introuvable"));
    EXPECT_OUTPUT(held.result, "");
    EXPECT_STATUS(held.result, 1);
  }
}

// The result file is created with the caller's rights: the caller chooses the
// program path and so the file's directory.
TEST_F(ElevatedCopy, KdriofCannotPlaceTheResultFileWhereTheCallerMayNotWrite) {
  std::string skip;
  const std::string copy = MakeCopy(tmp_.path(), KdriofPath(), "kdriof", Grant::kSetUserIdRoot, &skip);
  if (copy.empty()) GTEST_SKIP() << skip;
  const std::string root_only = tmp_ / "root-only";
  MakeDirs(root_only, 0755);
  RunResult r = RunProgram(AsCaller(copy, {root_only + "/kdriof", "titre"}));
  EXPECT_OUTPUT(r, "");
  EXPECT_REPORT(r, "EInOutError", "kdriof", "Erreur E/S 13");
  EXPECT_STATUS(r, 1);
  EXPECT_TRUE(FileAbsent(root_only + "/fdll32.txt"));

  r = RunProgram(AsCaller(copy, {own_ + "/kdriof", "titre"}));
  EXPECT_NO_STDERR(r);
  EXPECT_STATUS(r, 0);
  EXPECT_TRUE(FileHolds(own_ + "/fdll32.txt", "KDR\n"));
  struct stat st;
  ASSERT_EQ(stat((own_ + "/fdll32.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kCaller);  // created with root's rights it would belong to root
  EXPECT_EQ(st.st_gid, kCaller);
}

// A kernel that refuses a capability call at start-up: the run ends before the
// result file or a port is touched, with that call's error number. A run with no
// extra rights makes no such call.
TEST_F(ElevatedCopy, ARefusedCapabilityCallAtStartUpEndsTheRunBeforeAnythingIsTouched) {
  struct Case {
    Grant grant;  // a copy, or none for the plain build
    bool elevated;
    long call;
  };
  const Case cases[] = {
      {Grant::kCapabilityPermitted, true, SYS_capset},
      {Grant::kSetUserIdRoot, true, SYS_capget},
      {Grant::kSetGroupIdRoot, true, SYS_capset},
      {Grant::kSetUserIdRoot, false, SYS_capget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(NameOf(c.grant)) + (c.elevated ? "" : ", plain copy"));
    std::string skip;
    std::string copy = tmp_ / "kdriof";
    if (c.elevated) {
      copy = MakeCopy(tmp_.path(), KdriofPath(), "kdriof", c.grant, &skip);
      if (copy.empty()) GTEST_SKIP() << skip;
    } else {
      CopyFile(KdriofPath(), copy, 0755);  // the build tree may lie where the caller cannot reach
    }
    WriteFile(own_ + "/fdll32.txt", "earlier\n");
    ASSERT_EQ(chown((own_ + "/fdll32.txt").c_str(), kCaller, kCaller), 0);
    RunOptions o = AsCaller(copy, {own_ + "/kdriof", "titre"});
    o.refused_calls = {{c.call, EINVAL}};
    RunResult r = RunProgram(o);
    EXPECT_OUTPUT(r, "");
    if (c.elevated) {
      EXPECT_REPORT(r, "EInOutError", "kdriof", "Erreur E/S 22");
      EXPECT_STATUS(r, 1);
      EXPECT_TRUE(FileHolds(own_ + "/fdll32.txt", "earlier\n"));
    } else {
      EXPECT_NO_STDERR(r);
      EXPECT_STATUS(r, 0);
      EXPECT_TRUE(FileHolds(own_ + "/fdll32.txt", "KDR\n"));
    }
  }
}

// The deployments of the README, row by row, each run by a caller: the port device
// is a plain file in a private mount namespace, owned and with the mode that the
// row sets up, so that the ids and groups the open relies on are exercised. The
// capability itself is checked only by the real device's open, which this stand-in
// does not do.
TEST_F(ElevatedCopy, EachDeploymentOfTheReadmeOpensThePortDeviceAsDocumented) {
  constexpr gid_t kPortGroup = 4242;  // the group "kdr"
  constexpr gid_t kKmem = 15;
  struct Row {
    const char* name;
    Grant grant;
    gid_t device_group;
    mode_t device_mode;
    bool caller_in_group;
    const char* report;  // nullptr: the byte reaches port 0x302
  };
  const Row rows[] = {
      {"capability, group with the udev rule", Grant::kCapabilityPermitted, kPortGroup, 0660, true, nullptr},
      {"capability, caller outside the group", Grant::kCapabilityPermitted, kPortGroup, 0660, false,
       "Erreur E/S 13"},
      {"capability, no udev rule", Grant::kCapabilityPermitted, kKmem, 0640, true, "Erreur E/S 13"},
      {"set-user-ID root:kdr 4750, udev rule", Grant::kSetUserIdRoot, kPortGroup, 0660, true, nullptr},
      {"set-user-ID root:kdr 4750, no udev rule", Grant::kSetUserIdRoot, kKmem, 0640, true, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string skip;
    const std::string copy = MakeCopy(tmp_.path(), KdrioPath(), "kdrio", row.grant, &skip);
    if (copy.empty()) GTEST_SKIP() << skip;
    if (row.grant == Grant::kSetUserIdRoot) {
      ASSERT_EQ(chown(copy.c_str(), 0, kPortGroup), 0);
      ASSERT_EQ(chmod(copy.c_str(), 04750), 0);
    }
    const std::string dev = tmp_ / "dev";
    MakeDirs(dev, 0755);
    const std::string port = dev + "/port";
    WriteFile(port, std::string(0x400, '\0'));
    ASSERT_EQ(chown(port.c_str(), 0, row.device_group), 0);
    ASSERT_EQ(chmod(port.c_str(), row.device_mode), 0);

    RunOptions o = AsCaller(copy, {copy, "sa", "0", "255"});
    if (row.caller_in_group) o.groups = {kPortGroup};
    o.device_folder = dev;
    RunResult r = RunProgram(o);
    std::string expected(0x400, '\0');
    if (row.report == nullptr) {
      expected[0x302] = '\xff';
      EXPECT_OUTPUT(r, "255\n");
      EXPECT_NO_STDERR(r);
      EXPECT_STATUS(r, 0);
    } else {
      EXPECT_OUTPUT(r, "");
      EXPECT_REPORT(r, "EInOutError", "kdrio", row.report);
      EXPECT_STATUS(r, 1);
    }
    EXPECT_TRUE(FileHolds(port, expected));
  }
}

// The board's lock descriptor is opened with the extra rights too, and the rights
// are the caller's again while the run waits for the board: seen while the test
// itself holds the lock of the stand-in device. Each device is one that only the
// elevated user or group may open (the capability itself is not checked on a plain
// file, so those copies get a device of the caller's group).
TEST_F(ElevatedCopy, TheLockIsOpenedWithTheRightsAndTheWaitHoldsOnlyTheCallers) {
  constexpr gid_t kPortGroup = 4242;
  constexpr gid_t kKmem = 15;
  struct Device {
    gid_t group;
    mode_t mode;
  };
  for (const Expected& e : kScopes) {
    SCOPED_TRACE(NameOf(e.grant));
    const Device device = e.grant == Grant::kSetUserIdRoot    ? Device{kKmem, 0640}
                          : e.grant == Grant::kSetGroupIdRoot ? Device{0, 0660}
                                                              : Device{kPortGroup, 0660};
    std::string skip;
    const std::string copy = MakeCopy(tmp_.path(), KdrioPath(), "kdrio", e.grant, &skip);
    if (copy.empty()) GTEST_SKIP() << skip;
    const std::string dev = tmp_ / "dev";
    MakeDirs(dev, 0755);
    const std::string port = dev + "/port";
    WriteFile(port, std::string(0x400, '\0'));
    ASSERT_EQ(chown(port.c_str(), 0, device.group), 0);
    ASSERT_EQ(chmod(port.c_str(), device.mode), 0);
    const int holder = open(port.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);

    RunOptions o = AsCaller(copy, {copy, "sb", "3", "1"});
    o.groups = {kPortGroup};
    o.device_folder = dev;
    RunResult r;
    std::thread run([&] { r = RunProgram(o); });
    ExpectCallerRights(FindHeldChild("kdrio", SYS_ppoll), e);
    close(holder);  // the board is free: the run goes on
    run.join();
    EXPECT_OUTPUT(r, "1\n");
    EXPECT_NO_STDERR(r);
    EXPECT_STATUS(r, 0);
    std::string expected(0x400, '\0');
    expected[0x303] = '\x08';
    EXPECT_TRUE(FileHolds(port, expected));
  }
}

// kdrsim: nothing it starts by exec can reach the real port device.
class UnderKdrsim : public ElevatedCopy {
 protected:
  // The wrapper, its library and its last step keep their places relative to each
  // other, in a folder that the caller can reach.
  void SetUp() override {
    ElevatedCopy::SetUp();
    if (IsSkipped()) return;
    const std::filesystem::path library = SimulatorLibraryPath();
    const std::filesystem::path wrapper = SimulatorWrapperPath();
    const std::string copy = tmp_ / "sim";
    const std::filesystem::path relative = std::filesystem::relative(library.parent_path(), wrapper.parent_path());
    wrapper_ = copy + "/bin/kdrsim";
    const std::string library_dir = (std::filesystem::path(copy) / "bin" / relative).lexically_normal();
    MakeDirs(copy + "/bin");
    MakeDirs(library_dir);
    CopyFile(wrapper, wrapper_, 0755);
    CopyFile(library, library_dir + "/libkdrsim.so", 0755);
    CopyFile(library.parent_path() / "kdrsim-confine", library_dir + "/kdrsim-confine", 0755);
    CopyFile(library.parent_path() / "kdrsim-board", library_dir + "/kdrsim-board", 0755);
  }

  RunOptions Kdrsim(const std::vector<std::string>& args) const {
    RunOptions o;
    o.program = wrapper_;
    o.argv = {"kdrsim"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    o.cwd = own_;
    return o;
  }

  std::string wrapper_;
};

TEST_F(UnderKdrsim, ACommandStartedByRootHoldsNoPortRightAndCannotGainRights) {
  RunResult r = RunProgram(Kdrsim({"/bin/cat", "/proc/self/status"}));
  EXPECT_NO_STDERR(r);
  EXPECT_STATUS(r, 0);
  for (const char* set : {"CapEff", "CapPrm", "CapBnd", "CapInh", "CapAmb"}) {
    SCOPED_TRACE(set);
    uint64_t bits = std::stoull(StatusLine(r.out, set), nullptr, 16);
    EXPECT_EQ(bits & kPortRight, 0u);
  }
  EXPECT_EQ(StatusLine(r.out, "NoNewPrivs"), "1");
  // Root keeps its other rights: only the port right is gone.
  EXPECT_NE(std::stoull(StatusLine(r.out, "CapEff"), nullptr, 16) & (1u << CAP_SETPCAP), 0u);
}

TEST_F(UnderKdrsim, CopiesWithExtraRightsRunByACallerAnswerFromTheSimulatedBoard) {
  WriteFile(tmp_ / "board.txt", "read 0x301 = 0x10 0x80\n");
  for (Grant grant : {Grant::kSetUserIdRoot, Grant::kCapabilityPermitted}) {
    SCOPED_TRACE(NameOf(grant));
    std::string skip;
    const std::string copy = MakeCopy(tmp_.path(), KdrioPath(), "kdrio", grant, &skip);
    if (copy.empty()) GTEST_SKIP() << skip;
    const std::string trace = own_ + "/trace.txt";
    unlink(trace.c_str());
    RunOptions o = Kdrsim({"--board", tmp_ / "board.txt", "--trace", trace, copy, "ea", "0"});
    o.uid = kCaller;
    o.gid = kCaller;
    RunResult r = RunProgram(o);
    EXPECT_OUTPUT(r, "128\n");
    EXPECT_NO_STDERR(r);
    EXPECT_STATUS(r, 0);
    EXPECT_TRUE(FileHolds(trace,
                          "open O_RDONLY|O_CLOEXEC\nlock LOCK_EX|LOCK_NB\n"
                          "open O_RDWR\nseek 0x300\nwrite 0x300 0x04\nclose\n"
                          "open O_RDWR\nseek 0x301\nread 0x301 0x10\nclose\npause 1000us\n"
                          "open O_RDWR\nseek 0x301\nread 0x301 0x80\nclose\n"
                          "unlock\nclose\n"));

    o = Kdrsim({"--check", copy});
    o.uid = kCaller;
    o.gid = kCaller;
    r = RunProgram(o);
    EXPECT_OUTPUT(r, "kdrsim: the simulator takes effect for " + copy +
                         "\nkdrsim: the command and all it starts by exec run with no-new-privileges "
                         "and without CAP_SYS_RAWIO; a process started outside kdrsim is not confined\n");
    EXPECT_NO_STDERR(r);
    EXPECT_STATUS(r, 0);
  }
}

// A copy whose capability is effective at exec starts in secure mode, without
// the simulator; --check names that reason, and the copy reaches nothing.
TEST_F(UnderKdrsim, CheckNamesAnEffectiveFileCapability) {
  std::string skip;
  const std::string copy = MakeCopy(tmp_.path(), KdrioPath(), "kdrio", Grant::kCapabilityEffective, &skip);
  if (copy.empty()) GTEST_SKIP() << skip;
  RunOptions o = Kdrsim({"--check", copy});
  o.uid = kCaller;
  o.gid = kCaller;
  RunResult r = RunProgram(o);
  EXPECT_OUTPUT(r, "kdrsim: the simulator does NOT take effect for " + copy +
                       ": it has a file capability marked effective at exec (+ep): the kernel starts "
                       "it in secure mode, where the loader ignores LD_PRELOAD\n");
  EXPECT_NO_STDERR(r);
  EXPECT_STATUS(r, 1);
}

// Where the kernel refuses a step, the command is not run at all.
TEST_F(UnderKdrsim, RefusesToRunTheCommandWhenItCannotTakeTheRightsAway) {
  struct Case {
    RefusedCall refused;
    const char* message;
  };
  const Case cases[] = {
      {{SYS_prctl, EINVAL, PR_SET_NO_NEW_PRIVS},
       "kdrsim: cannot set no-new-privileges (Invalid argument); the command is not run\n"},
      {{SYS_prctl, EPERM, PR_CAPBSET_DROP},
       "kdrsim: cannot remove CAP_SYS_RAWIO from the bounding set (Operation not permitted); the "
       "command is not run\n"},
      {{SYS_capset, EPERM},
       "kdrsim: cannot remove CAP_SYS_RAWIO from the permitted, effective and inheritable sets "
       "(Operation not permitted); the command is not run\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    for (const char* mode : {"run", "--check"}) {
      SCOPED_TRACE(mode);
      RunOptions o = std::string(mode) == "run" ? Kdrsim({"/bin/echo", "ran"}) : Kdrsim({"--check", KdrioPath()});
      o.refused_calls = {c.refused};
      RunResult r = RunProgram(o);
      EXPECT_OUTPUT(r, "");
      EXPECT_TRUE(BytesAre(r.err, c.message)) << "stderr";
      EXPECT_STATUS(r, 2);
    }
  }
}

}  // namespace
}  // namespace kdrtest
