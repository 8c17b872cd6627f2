// The rights window, checked at every system call of a copy that gains rights at
// exec, run by an ordinary caller: wherever the run holds more than its caller (a
// capability in effect, an effective or file-system id not the caller's) the call
// is one that takes, gives back or reads the rights, or the open of the port
// device; every signal is blocked; and no other descriptor is opened. At every call
// the inheritable and ambient sets are empty, the bounding set is the caller's, and
// outside the window at most the port right is permitted. A failed
// rights call, failed here by the tracer, is reported only once no right is in
// force, or the run ends without a report. Needs root (ptrace of a program that
// gains rights, copies with such rights, a stand-in port device).
#include <fcntl.h>
#include <stddef.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "elevated.h"

namespace kdrtest {
namespace {

constexpr uid_t kOtherOwner = 4243;  // owns a set-user-ID copy; no such user needs to exist
constexpr gid_t kPortGroup = 4242;

// The signals a program can block: all but SIGKILL, SIGSTOP and the two that the C
// library keeps for itself (32 and 33) and never lets a mask include.
constexpr uint64_t Bit(int signal) { return uint64_t{1} << (signal - 1); }
constexpr uint64_t kBlockable = ~(Bit(SIGKILL) | Bit(SIGSTOP) | Bit(32) | Bit(33));

// The calls that take, give back or read the rights, the mask's own call, and the
// end without a report.
constexpr long kRightsCalls[] = {SYS_capget,   SYS_capset,         SYS_getresuid, SYS_getresgid,
                                 SYS_setresuid, SYS_setresgid, SYS_rt_sigprocmask, SYS_exit_group};

struct Injection {
  long call;
  int nth;  // the nth call of that number, counted from the program's entry point
  int error;
};

std::string ReadText(pid_t pid, uint64_t address) {
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return "(unreadable)";
  char text[256] = {};
  ssize_t n = pread(mem, text, sizeof text - 1, static_cast<off_t>(address));
  close(mem);
  return n > 0 ? std::string(text) : "(unreadable)";
}

std::set<int> OpenDescriptors(pid_t pid) {
  std::set<int> fds;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    fds.insert(std::stoi(entry.path().filename()));
  return fds;
}

// The id fields of a Uid: or Gid: line: real, effective, saved, file system.
std::vector<unsigned> IdFields(const std::string& line) {
  std::vector<unsigned> ids;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find('\t', at);
    if (end == std::string::npos) end = line.size();
    ids.push_back(static_cast<unsigned>(std::stoul(line.substr(at, end - at))));
    at = end + 1;
  }
  return ids;
}

// The run's ids and capability sets, as /proc/PID/status shows them.
std::string RightsOf(const std::string& status) {
  std::string rights;
  for (const char* key : {"Uid", "Gid", "CapInh", "CapPrm", "CapEff", "CapAmb", "CapBnd"})
    rights += std::string(key) + " " + StatusLine(status, key) + "\n";
  return rights;
}

class RightsWindow : public SystemCallWatcher {
 public:
  explicit RightsWindow(std::vector<Injection> injections = {}, long interrupt_at = -1)
      : injections_(std::move(injections)), interrupt_at_(interrupt_at) {}

  void AtStop(pid_t pid, const __ptrace_syscall_info& info) override {
    if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
      if (failing_error_ != 0) {
        ptrace(PTRACE_POKEUSER, pid, offsetof(user_regs_struct, rax), -static_cast<long>(failing_error_));
        failing_error_ = 0;
      } else if (opening_port_ && info.exit.rval >= 0) {
        port_descriptors_.insert(static_cast<int>(info.exit.rval));
      }
      opening_port_ = false;
      return;
    }
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY) return;
    const long call = static_cast<long>(info.entry.nr);
    std::optional<std::string> status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    if (!status) return;
    const std::vector<unsigned> uids = IdFields(StatusLine(*status, "Uid"));
    const std::vector<unsigned> gids = IdFields(StatusLine(*status, "Gid"));
    const uint64_t effective = std::stoull(StatusLine(*status, "CapEff"), nullptr, 16);
    const bool elevated = effective != 0 || uids.size() != 4 || gids.size() != 4 || uids[1] != kCaller ||
                          uids[3] != kCaller || gids[1] != kCaller || gids[3] != kCaller;
    const std::string where = "system call " + std::to_string(call) + " (Uid " + StatusLine(*status, "Uid") +
                              ", Gid " + StatusLine(*status, "Gid") + ", CapEff " +
                              StatusLine(*status, "CapEff") + ")";
    for (const char* set : {"CapInh", "CapAmb"})
      if (StatusLine(*status, set) != CapabilitySet(0)) Breach(std::string(set) + " not empty at " + where);
    if (StatusLine(*status, "CapBnd") != bounding_) Breach("the bounding set changed at " + where);
    if (call == SYS_write && info.entry.args[0] == STDERR_FILENO && rights_at_report.empty())
      rights_at_report = RightsOf(*status);
    if (!seen_first_stop_) mask_at_start = StatusLine(*status, "SigBlk");
    if (call == interrupt_at_ && mask_at_interrupt.empty()) {
      mask_at_interrupt = StatusLine(*status, "SigBlk");
      kill(pid, SIGINT);
    }
    const uint64_t permitted = std::stoull(StatusLine(*status, "CapPrm"), nullptr, 16);
    if (!elevated && (permitted & ~uint64_t{kPortRight}) != 0)
      Breach("more than the port right permitted (CapPrm " + StatusLine(*status, "CapPrm") + ") at " + where);

    const bool port_open = (call == SYS_openat && ReadText(pid, info.entry.args[1]) == "/dev/port") ||
                           (call == SYS_open && ReadText(pid, info.entry.args[0]) == "/dev/port");
    const std::set<int> fds = OpenDescriptors(pid);
    if (!elevated || !seen_first_stop_) {
      started_with_ = fds;
      port_descriptors_.clear();
    }
    seen_first_stop_ = true;
    if (elevated) {
      ++elevated_calls;
      if (port_open) ++port_opens_with_rights;
      if (!port_open && std::find(std::begin(kRightsCalls), std::end(kRightsCalls), call) == std::end(kRightsCalls))
        Breach(where + " with more than the caller's rights");
      // Before the run catches a signal, no handler can run with the rights.
      const uint64_t blocked = std::stoull(StatusLine(*status, "SigBlk"), nullptr, 16);
      const bool catches = std::stoull(StatusLine(*status, "SigCgt"), nullptr, 16) != 0;
      if (call != SYS_rt_sigprocmask && catches && (blocked & kBlockable) != kBlockable)
        Breach(where + " with more than the caller's rights and signals not blocked (SigBlk " +
               StatusLine(*status, "SigBlk") + ")");
      for (int fd : fds)
        if (started_with_.count(fd) == 0 && port_descriptors_.count(fd) == 0)
          Breach("descriptor " + std::to_string(fd) + " opened with more than the caller's rights, at " + where);
    }
    opening_port_ = port_open;
    const int nth = ++counts_[call];
    for (const Injection& injection : injections_) {
      if (injection.call != call || injection.nth != nth) continue;
      // No call at all: the kernel skips it, and its result is set at the exit.
      ptrace(PTRACE_POKEUSER, pid, offsetof(user_regs_struct, orig_rax), -1L);
      failing_error_ = injection.error;
    }
  }

  std::vector<std::string> breaches;
  int elevated_calls = 0;
  int port_opens_with_rights = 0;
  std::string rights_at_report;  // at the first write to standard error
  std::string mask_at_start, mask_at_interrupt;

 private:
  void Breach(const std::string& what) {
    if (breaches.size() < 20) breaches.push_back(what);
  }

  std::vector<Injection> injections_;
  long interrupt_at_;
  std::string bounding_ = CallersBoundingSet();
  std::map<long, int> counts_;
  int failing_error_ = 0;
  bool opening_port_ = false;
  bool seen_first_stop_ = false;
  std::set<int> started_with_, port_descriptors_;
};

::testing::AssertionResult NoBreach(const RightsWindow& window) {
  if (window.breaches.empty()) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  for (const std::string& breach : window.breaches) failure << "\n  " << breach;
  return failure;
}

// A copy of a driver with its grant, and the stand-in port device that only the
// elevated user or group may open (any file will do for a capability: a plain file
// asks for none).
struct CopyKind {
  const char* name;
  Grant grant;
  uid_t owner;
  gid_t group;
  mode_t mode;  // 0: as MakeCopy leaves it
  uid_t device_owner;
  gid_t device_group;
  mode_t device_mode;
};

constexpr CopyKind kSetUserIdRoot{"set-user-ID root", Grant::kSetUserIdRoot, 0, 0, 0, 0, 0, 0600};
constexpr CopyKind kSetUserIdOther{"set-user-ID of another user", Grant::kSetUserIdRoot, kOtherOwner, 0, 04755,
                                   kOtherOwner, 0, 0600};
constexpr CopyKind kSetGroupIdRoot{"set-group-ID root", Grant::kSetGroupIdRoot, 0, 0, 0, 0, 0, 0060};
constexpr CopyKind kSetGroupIdOther{"set-group-ID of another group", Grant::kSetGroupIdRoot, 0, kPortGroup, 02755,
                                    0, kPortGroup, 0060};
constexpr CopyKind kPermitted{"cap_sys_rawio+p", Grant::kCapabilityPermitted, 0, 0, 0, 0, 0, 0666};
constexpr CopyKind kEffective{"cap_sys_rawio+ep", Grant::kCapabilityEffective, 0, 0, 0, 0, 0, 0666};
constexpr CopyKind kAllKinds[] = {kSetUserIdRoot, kSetUserIdOther, kSetGroupIdRoot,
                                  kSetGroupIdOther, kPermitted,      kEffective};

constexpr size_t kDeviceSize = 0x400;

class TracedCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root to trace copies that gain rights at exec and to make such copies";
    if (KDR_TEST_SANITIZED)
      GTEST_SKIP() << "a sanitizer build: the sanitizers' own start-up runs with the rights gained at exec, "
                      "before the program's code; the rights window is checked on the release build";
    own_ = tmp_ / "own";
    MakeDirs(own_, 0755);
    ASSERT_EQ(chown(own_.c_str(), kCaller, kCaller), 0);
    MakeDirs(tmp_ / "dev", 0755);
  }

  // The copy in the scratch folder; empty with the reason in *skip.
  std::string MakeKind(const CopyKind& kind, Program program, std::string* skip) {
    const std::string copy = MakeCopy(tmp_.path(), program == Program::kKdrio ? KdrioPath() : KdriofPath(),
                                      NameOf(program), kind.grant, skip);
    if (copy.empty() || kind.mode == 0) return copy;
    // chown clears the set-user-ID and set-group-ID bits: the mode comes after it.
    EXPECT_EQ(chown(copy.c_str(), kind.owner, kind.group), 0) << strerror(errno);
    EXPECT_EQ(chmod(copy.c_str(), kind.mode), 0) << strerror(errno);
    return copy;
  }

  // The stand-in port device, zero bytes, or none at all.
  std::string MakeDevice(const CopyKind& kind, bool present) {
    const std::string port = tmp_ / "dev/port";
    unlink(port.c_str());
    if (!present) return port;
    WriteFile(port, std::string(kDeviceSize, '\0'));
    EXPECT_EQ(chown(port.c_str(), kind.device_owner, kind.device_group), 0);
    EXPECT_EQ(chmod(port.c_str(), kind.device_mode), 0);
    return port;
  }

  RunOptions AsCaller(const std::string& copy, Program program, const std::vector<std::string>& args) const {
    RunOptions o;
    o.program = copy;
    o.argv = {program == Program::kKdriof ? own_ + "/kdriof" : copy};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    o.cwd = own_;
    o.uid = kCaller;
    o.gid = kCaller;
    o.device_folder = tmp_ / "dev";
    return o;
  }

  std::string ResultFile() const { return own_ + "/fdll32.txt"; }

  TempDir tmp_;
  std::string own_;
};

// The stand-in device's bytes that are not 0, as "0x302=ff ...": what the run wrote
// to the ports.
std::string PortsWritten(const std::string& port) {
  std::optional<std::string> bytes = ReadFile(port);
  if (!bytes) return "(no device)";
  std::string written;
  for (size_t at = 0; at < bytes->size(); ++at) {
    if ((*bytes)[at] == '\0') continue;
    char entry[48];
    snprintf(entry, sizeof entry, "%s0x%03zx=%02x", written.empty() ? "" : " ", at,
             static_cast<unsigned char>((*bytes)[at]));
    written += entry;
  }
  return bytes->size() == kDeviceSize ? written : written + " (size changed)";
}

TEST_F(TracedCopy, EveryCallWithMoreThanTheCallersRightsIsInTheWindow) {
  const struct {
    Program program;
    std::vector<std::string> args;
    bool device;
    std::string answer;  // empty: the report of a missing device
    std::string device_after;
  } commands[] = {
      {Program::kKdrio, {"ea", "0"}, true, "0\n", "0x300=04"},
      {Program::kKdrio, {"sb", "3", "1"}, true, "1\n", "0x303=08"},
      {Program::kKdrio, {"sa", "0", "255"}, true, "255\n", "0x302=ff"},
      {Program::kKdrio, {"ea", "0"}, false, "", ""},
      {Program::kKdriof, {"ea", "0"}, true, "0\n", "0x300=04"},
  };
  for (const CopyKind& kind : kAllKinds) {
    for (const auto& c : commands) {
      SCOPED_TRACE(std::string(kind.name) + ": " + NameOf(c.program) + " " + c.args[0] +
                   (c.device ? "" : ", no port device"));
      std::string skip;
      const std::string copy = MakeKind(kind, c.program, &skip);
      if (copy.empty()) GTEST_SKIP() << skip;
      const std::string port = MakeDevice(kind, c.device);
      unlink(ResultFile().c_str());
      RightsWindow window;
      RunOptions o = AsCaller(copy, c.program, c.args);
      o.watcher = &window;
      const RunResult r = RunProgram(o);
      EXPECT_TRUE(NoBreach(window));
      EXPECT_GT(window.elevated_calls, 0) << "the run was never seen with its rights";
      if (c.answer.empty()) {
        EXPECT_REPORT(r, "EInOutError", NameOf(c.program), "Fichier introuvable");
        EXPECT_STATUS(r, 1);
      } else {
        EXPECT_GT(window.port_opens_with_rights, 0) << "the port device was never opened with the right";
        EXPECT_TRUE(c.program == Program::kKdrio ? BytesAre(r.out, c.answer) : FileHolds(ResultFile(), c.answer));
        EXPECT_NO_STDERR(r);
        EXPECT_STATUS(r, 0);
        EXPECT_EQ(PortsWritten(port), c.device_after);
      }
    }
  }
}

// Each rights call that fails, at the start-up drop, at the raise before the open or
// at the give-back after it: every extra right is given up, and the failure is
// reported only when none is left in force; otherwise the run ends with status 1 and
// no report. No port is touched and nothing is written into the result file (the
// start-up failures leave it as an earlier run left it). The start-up failures are
// reported in the C locale although the caller asks for UTF-8.
TEST_F(TracedCopy, AFailedRightsCallIsReportedOnlyWithNoRightInForce) {
  const std::string earlier = "line of an earlier run\n";
  const std::string kAccessDeniedInC = "Acc?s au fichier refus?";
  // The caller's: its own user and group everywhere, no capability, root's bounding set.
  const std::string caller_rights = "\nUid:\t" + Ids(kCaller, kCaller, kCaller, kCaller) + "\nGid:\t" +
                                    Ids(kCaller, kCaller, kCaller, kCaller) + "\nCapInh:\t" + CapabilitySet(0) +
                                    "\nCapPrm:\t" + CapabilitySet(0) + "\nCapEff:\t" + CapabilitySet(0) +
                                    "\nCapAmb:\t" + CapabilitySet(0) + "\nCapBnd:\t" + CallersBoundingSet() + "\n";
  const struct {
    const char* when;
    CopyKind kind;
    std::vector<Injection> injections;
    std::string message;  // empty: no report
    bool file_untouched;  // failed before the result file was opened
  } cases[] = {
      {"start-up capset", kSetUserIdRoot, {{SYS_capset, 1, EIO}}, kAccessDeniedInC, true},
      {"start-up setresuid", kSetUserIdOther, {{SYS_setresuid, 1, EIO}}, kAccessDeniedInC, true},
      {"start-up setresgid", kSetGroupIdOther, {{SYS_setresgid, 1, EIO}}, kAccessDeniedInC, true},
      {"start-up capset", kPermitted, {{SYS_capset, 1, EIO}}, kAccessDeniedInC, true},
      {"start-up capset, and the giving up", kEffective, {{SYS_capset, 1, EIO}, {SYS_capset, 2, EIO}}, "", true},
      {"start-up setresuid, and the giving up", kSetUserIdRoot,
       {{SYS_setresuid, 1, EIO}, {SYS_setresuid, 2, EIO}}, "", true},
      // The mask calls: the start-up block, its restore, then the block before the
      // raise for the lock's open.
      {"start-up signal mask", kSetUserIdRoot, {{SYS_rt_sigprocmask, 1, EINVAL}}, "Erreur E/S 22", true},
      {"start-up signal mask", kSetGroupIdOther, {{SYS_rt_sigprocmask, 1, EINVAL}}, "Erreur E/S 22", true},
      {"start-up signal mask", kEffective, {{SYS_rt_sigprocmask, 1, EINVAL}}, "Erreur E/S 22", true},
      {"signal mask before the raise", kSetUserIdRoot, {{SYS_rt_sigprocmask, 3, EINVAL}}, "Erreur E/S 22", false},
      {"signal mask before the raise", kPermitted, {{SYS_rt_sigprocmask, 3, EINVAL}}, "Erreur E/S 22", false},
      {"raise setresuid", kSetUserIdRoot, {{SYS_setresuid, 2, EAGAIN}}, "Erreur E/S 11", false},
      {"raise setresgid", kSetGroupIdRoot, {{SYS_setresgid, 2, EAGAIN}}, "Erreur E/S 11", false},
      {"raise capset", kPermitted, {{SYS_capset, 2, EPERM}}, "Erreur E/S 1", false},
      {"give-back capset", kPermitted, {{SYS_capset, 3, EINVAL}}, "Erreur E/S 22", false},
      {"give-back capset", kSetUserIdRoot, {{SYS_capset, 3, EINVAL}}, "Erreur E/S 22", false},
      {"give-back setresuid", kSetUserIdOther, {{SYS_setresuid, 3, EAGAIN}}, "Erreur E/S 11", false},
      {"give-back setresgid", kSetGroupIdOther, {{SYS_setresgid, 3, EAGAIN}}, "Erreur E/S 11", false},
      {"give-back capset, and the giving up", kPermitted, {{SYS_capset, 3, EINVAL}, {SYS_capset, 4, EINVAL}}, "",
       false},
      {"give-back setresuid, and the giving up", kSetUserIdRoot,
       {{SYS_setresuid, 3, EAGAIN}, {SYS_setresuid, 4, EAGAIN}}, "", false},
      {"give-back setresgid, and the giving up", kSetGroupIdRoot,
       {{SYS_setresgid, 3, EAGAIN}, {SYS_setresgid, 4, EAGAIN}}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind.name) + ", " + c.when + " fails");
    std::string skip;
    const std::string copy = MakeKind(c.kind, Program::kKdriof, &skip);
    if (copy.empty()) GTEST_SKIP() << skip;
    const std::string port = MakeDevice(c.kind, true);
    WriteFile(ResultFile(), earlier);
    ASSERT_EQ(chown(ResultFile().c_str(), kCaller, kCaller), 0);
    RightsWindow window(c.injections);
    RunOptions o = AsCaller(copy, Program::kKdriof, {"sa", "0", "255"});
    o.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
    o.watcher = &window;
    const RunResult r = RunProgram(o);
    EXPECT_TRUE(NoBreach(window));
    EXPECT_OUTPUT(r, "");
    if (c.message.empty()) {
      EXPECT_NO_STDERR(r);
    } else {
      EXPECT_REPORT(r, "EInOutError", "kdriof", c.message);
    }
    EXPECT_STATUS(r, 1);
    EXPECT_EQ(PortsWritten(port), "");
    EXPECT_TRUE(FileHolds(ResultFile(), c.file_untouched ? earlier : ""));
    // A start-up failure gives every right up for good before anything is written.
    if (c.file_untouched && !c.message.empty()) {
      EXPECT_EQ(window.rights_at_report, RightsOf(caller_rights))
          << "the rights in force when the report is written";
    }
  }
}

// Outside the window the run has the signal mask it started with: an interrupt in
// the pause of an analog reading, between two accesses, ends it with its report.
TEST_F(TracedCopy, OutsideTheWindowAnInterruptEndsTheRunWithItsReport) {
  for (const CopyKind& kind : kAllKinds) {
    SCOPED_TRACE(kind.name);
    std::string skip;
    const std::string copy = MakeKind(kind, Program::kKdrio, &skip);
    if (copy.empty()) GTEST_SKIP() << skip;
    MakeDevice(kind, true);
    // The pause's usleep is the run's only sleep.
    RightsWindow window({}, SYS_clock_nanosleep);
    RunOptions o = AsCaller(copy, Program::kKdrio, {"ea", "0"});
    o.watcher = &window;
    const RunResult r = RunProgram(o);
    EXPECT_TRUE(NoBreach(window));
    ASSERT_FALSE(window.mask_at_interrupt.empty()) << "the run never reached the pause";
    EXPECT_EQ(window.mask_at_interrupt, window.mask_at_start) << "the signal mask in the pause";
    EXPECT_REPORT(r, "EControlC", "kdrio", "Frappe de Contr?le-C");
    EXPECT_KILLED_BY(r, SIGINT);
    EXPECT_OUTPUT(r, "");
  }
}

// A copy that gains a user or a group other than root runs as its caller outside the
// open and takes back its own user or group for the open only: the stand-in device
// of that user or group opens, one of anyone else's does not.
TEST_F(TracedCopy, ACopyOfAnotherUserOrGroupOpensOnlyWhatThatUserOrGroupMay) {
  for (const CopyKind& kind : {kSetUserIdOther, kSetGroupIdOther}) {
    for (bool own_device : {true, false}) {
      SCOPED_TRACE(std::string(kind.name) + (own_device ? ", its own device" : ", root's device"));
      std::string skip;
      const std::string copy = MakeKind(kind, Program::kKdrio, &skip);
      if (copy.empty()) GTEST_SKIP() << skip;
      CopyKind device = kind;
      if (!own_device) device = kSetUserIdRoot;  // root:root 0600
      const std::string port = MakeDevice(device, true);
      RightsWindow window;
      RunOptions o = AsCaller(copy, Program::kKdrio, {"sa", "0", "255"});
      o.watcher = &window;
      const RunResult r = RunProgram(o);
      EXPECT_TRUE(NoBreach(window));
      if (own_device) {
        EXPECT_OUTPUT(r, "255\n");
        EXPECT_NO_STDERR(r);
        EXPECT_STATUS(r, 0);
        EXPECT_EQ(PortsWritten(port), "0x302=ff");
      } else {
        EXPECT_OUTPUT(r, "");
        EXPECT_REPORT(r, "EInOutError", "kdrio", "Erreur E/S 13");
        EXPECT_STATUS(r, 1);
        EXPECT_EQ(PortsWritten(port), "");
      }
    }
  }
}

// kdr session, which keeps its port descriptors: the right is raised only around
// its two opens of the device (the lock's and the accesses'), and once both are
// open every right beyond the caller's is given up for good, so that it reads the
// next request holding nothing more than its caller but those descriptors.
class SessionRights : public RightsWindow {
 public:
  void AtStop(pid_t pid, const __ptrace_syscall_info& info) override {
    RightsWindow::AtStop(pid, info);
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY || info.entry.nr != SYS_read || info.entry.args[0] != 0) return;
    if (port_opens_with_rights < 2) return;
    std::optional<std::string> status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    if (!status) return;
    ++requests_read_after_opens;
    const std::string caller = Ids(kCaller, kCaller, kCaller, kCaller);
    if (StatusLine(*status, "Uid") != caller || StatusLine(*status, "Gid") != caller ||
        StatusLine(*status, "CapPrm") != CapabilitySet(0) || StatusLine(*status, "CapEff") != CapabilitySet(0))
      breaches.push_back("reading a request with more than the caller's rights: Uid " + StatusLine(*status, "Uid") +
                         ", Gid " + StatusLine(*status, "Gid") + ", CapPrm " + StatusLine(*status, "CapPrm"));
  }
  int requests_read_after_opens = 0;
};

TEST_F(TracedCopy, KdrSessionRaisesTheRightForItsTwoOpensOnlyAndThenGivesEveryRightUp) {
  for (const CopyKind& kind : {kSetUserIdRoot, kSetGroupIdRoot, kPermitted, kEffective}) {
    SCOPED_TRACE(kind.name);
    std::string skip;
    const std::string copy = MakeCopy(tmp_.path(), KdrPath(), "kdr", kind.grant, &skip);
    if (copy.empty()) GTEST_SKIP() << skip;
    const std::string port = MakeDevice(kind, true);
    const std::string requests = own_ + "/requests";
    WriteFile(requests, "sa 0 255\nsb 3 1\nsb 3 2\n");
    ASSERT_EQ(chown(requests.c_str(), kCaller, kCaller), 0);
    SessionRights window;
    RunOptions o = AsCaller(copy, Program::kKdrio, {"session"});
    o.argv[0] = copy;
    o.in = Stream::kFile;
    o.in_file = requests;
    o.watcher = &window;
    const RunResult r = RunProgram(o);
    EXPECT_TRUE(NoBreach(window));
    EXPECT_EQ(window.port_opens_with_rights, 2) << "the lock's open and the accesses' open";
    EXPECT_GE(window.requests_read_after_opens, 1) << "standard input was never read after the opens";
    EXPECT_OUTPUT(r, "ok 255\nok 1\nok 1\n");
    EXPECT_NO_STDERR(r);
    EXPECT_STATUS(r, 0);
    EXPECT_EQ(PortsWritten(port), "0x302=ff 0x303=08");
  }
}

}  // namespace
}  // namespace kdrtest
