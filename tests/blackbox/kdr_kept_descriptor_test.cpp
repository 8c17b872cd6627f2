// A kdr session started by an ordinary caller from a copy that gains the port
// right at exec keeps the port device open between requests. That descriptor (and
// the lock's, opened with the right too) is its only power beyond the caller's,
// and the caller cannot take it: ptrace, the /proc/PID/fd entries, /proc/PID/mem,
// pidfd_getfd and a core dump are all refused, and both descriptors are
// close-on-exec. The same attacks on a kdr that the caller starts without any
// right succeed: they are real ones. The kernel makes a copy that gains rights at
// exec not dumpable from the start; kdr keeps it so once it gives the rights up
// (the real-kernel stage has a set-up where the kernel alone would not). Needs
// root (copies with rights, a stand-in port device in a private mount namespace).
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "elevated.h"

namespace kdrtest {
namespace {

// How the caller starts kdr, and the stand-in device that such a run may open:
// root's alone for the set-user-ID copy; anyone's for the capability copy and
// the control, since the capability does not pass the file's mode bits.
struct Start {
  const char* name;
  bool gains_rights;
  Grant grant;
  mode_t device_mode;
};

constexpr Start kStarts[] = {
    {"set-user-ID root", true, Grant::kSetUserIdRoot, 0600},
    {"cap_sys_rawio+p", true, Grant::kCapabilityPermitted, 0666},
    {"the control, no right gained", false, Grant::kSetUserIdRoot, 0666},
};

// What the caller got of one attack: 0 when it took what it asked for, else the
// error number of the refusal.
struct Attack {
  const char* what;
  int (*attempt)(pid_t pid, int descriptor);
};

int ErrorOf(long result) { return result == -1 ? errno : 0; }

// An attached tracer stops the session; it is let go at once.
int AttachWithPtrace(pid_t pid, int) {
  if (ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) == -1) return errno;
  int status;
  waitpid(pid, &status, __WALL);
  ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  return 0;
}

int SeizeWithPtrace(pid_t pid, int) {
  if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == -1) return errno;
  ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr);
  int status;
  waitpid(pid, &status, __WALL);
  ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  return 0;
}

int OpenProcEntry(const std::string& path, int flags) {
  const int descriptor = open(path.c_str(), flags | O_CLOEXEC);
  if (descriptor == -1) return errno;
  close(descriptor);
  return 0;
}

int OpenThroughProcFd(pid_t pid, int descriptor) {
  return OpenProcEntry("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(descriptor), O_RDWR);
}

int OpenProcMem(pid_t pid, int) { return OpenProcEntry("/proc/" + std::to_string(pid) + "/mem", O_RDONLY); }

int TakeWithPidfdGetfd(pid_t pid, int descriptor) {
  const long pidfd = syscall(SYS_pidfd_open, pid, 0);
  if (pidfd == -1) return errno;
  const long taken = syscall(SYS_pidfd_getfd, static_cast<int>(pidfd), descriptor, 0);
  const int error = ErrorOf(taken);
  if (taken != -1) close(static_cast<int>(taken));
  close(static_cast<int>(pidfd));
  return error;
}

constexpr Attack kAttacks[] = {
    {"PTRACE_ATTACH", AttachWithPtrace},
    {"PTRACE_SEIZE", SeizeWithPtrace},
    {"open of /proc/PID/fd/N", OpenThroughProcFd},
    {"open of /proc/PID/mem", OpenProcMem},
    {"pidfd_getfd", TakeWithPidfdGetfd},
};

// The attack made by the caller in a process of its own; its outcome comes back
// as the exit status (0 or the error number).
int AsTheCaller(const Attack& attack, pid_t pid, int descriptor) {
  const pid_t attacker = fork();
  if (attacker == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(kCaller, kCaller, kCaller) != 0 ||
        setresuid(kCaller, kCaller, kCaller) != 0)
      _exit(255);
    _exit(attack.attempt(pid, descriptor) & 0xff);
  }
  int status = 0;
  waitpid(attacker, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

bool IsDevice(const struct stat& entry, const struct stat& device) {
  return entry.st_dev == device.st_dev && entry.st_ino == device.st_ino;
}

// The session's descriptors of the stand-in device, once both are open and the
// session waits for its next request; empty after 10 s.
std::vector<int> PortDescriptors(pid_t pid, const std::string& device) {
  struct stat wanted;
  if (stat(device.c_str(), &wanted) != 0) return {};
  const std::string proc = "/proc/" + std::to_string(pid);
  for (int tries = 0; tries < 1000; ++tries) {
    std::vector<int> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", error)) {
      struct stat target;
      if (stat(entry.path().c_str(), &target) == 0 && IsDevice(target, wanted))
        found.push_back(std::stoi(entry.path().filename()));
    }
    std::optional<std::string> call = ReadFile(proc + "/syscall");
    if (found.size() == 2 && call && call->rfind(std::to_string(SYS_read) + " ", 0) == 0) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

bool CloseOnExec(pid_t pid, int descriptor) {
  std::optional<std::string> info =
      ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(descriptor));
  if (!info) return false;
  const std::string flags = StatusLine("\n" + *info, "flags");
  return (std::stoul(flags, nullptr, 8) & O_CLOEXEC) != 0;
}

// Why a core dump of the session could not be seen here; empty where it can: the
// kernel writes a plain file named core... into the working directory.
std::string WhyNoCoreCanBeSeen() {
  std::optional<std::string> pattern = ReadFile("/proc/sys/kernel/core_pattern");
  if (!pattern || pattern->rfind("core", 0) != 0 || pattern->find('/') != std::string::npos)
    return "the kernel's core_pattern is not a plain file in the working directory: " +
           (pattern ? *pattern : std::string("(unreadable)"));
  return {};
}

bool HoldsACore(const std::string& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    if (entry.path().filename().string().rfind("core", 0) == 0) return true;
  return false;
}

class KeptDescriptor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root to make copies that gain rights at exec and a stand-in port device";
    own_ = tmp_ / "own";
    MakeDirs(own_, 0755);
    ASSERT_EQ(chown(own_.c_str(), kCaller, kCaller), 0);
    MakeDirs(tmp_ / "dev", 0755);
  }

  // The session started as the caller has answered its first request and waits
  // for the next one, its two port descriptors open; false with the reason in
  // *skip where this machine cannot make the copy.
  bool StartSession(const Start& start, std::string* skip, bool dumps_core = false) {
    std::string copy = tmp_ / "kdr";
    unlink(copy.c_str());
    if (start.gains_rights) {
      copy = MakeCopy(tmp_.path(), KdrPath(), "kdr", start.grant, skip);
      if (copy.empty()) return false;
    } else {
      CopyFile(KdrPath(), copy, 0755);
    }
    device_ = tmp_ / "dev/port";
    WriteFile(device_, std::string(0x400, '\0'));
    EXPECT_EQ(chmod(device_.c_str(), start.device_mode), 0);
    const std::string requests = own_ + "/requests";
    unlink(requests.c_str());
    EXPECT_EQ(mkfifo(requests.c_str(), 0600), 0) << strerror(errno);
    EXPECT_EQ(chown(requests.c_str(), kCaller, kCaller), 0);
    for (const auto& entry : std::filesystem::directory_iterator(own_))
      if (entry.path().filename().string().rfind("core", 0) == 0) std::filesystem::remove(entry.path());

    RunOptions o;
    o.program = copy;
    o.argv = {copy, "session"};
    o.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    o.cwd = own_;
    o.uid = kCaller;
    o.gid = kCaller;
    o.device_folder = tmp_ / "dev";
    o.in = Stream::kFile;
    o.in_file = requests;
    if (dumps_core) o.core_size_limit = RLIM_INFINITY;
    run_ = std::thread([this, o] { result_ = RunProgram(o); });
    writer_ = open(requests.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the session's open
    EXPECT_GE(writer_, 0);
    EXPECT_EQ(write(writer_, "ea 0\n", 5), 5);
    pid_ = FindHeldChild("kdr", SYS_read);
    if (pid_ != 0) descriptors_ = PortDescriptors(pid_, device_);
    EXPECT_EQ(descriptors_.size(), 2u) << "the session's lock and device descriptors were not seen open";
    return true;
  }

  // The end of its requests; the session has answered the first one.
  const RunResult& EndSession() {
    close(writer_);
    run_.join();
    EXPECT_OUTPUT(result_, "ok 0\n");
    return result_;
  }

  TempDir tmp_;
  std::string own_, device_;
  std::thread run_;
  RunResult result_;
  int writer_ = -1;
  pid_t pid_ = 0;
  std::vector<int> descriptors_;
};

TEST_F(KeptDescriptor, TheCallerCannotTakeThemAndNothingStartedInheritsThem) {
  for (const Start& start : kStarts) {
    SCOPED_TRACE(start.name);
    std::string skip;
    if (!StartSession(start, &skip)) {
      GTEST_SKIP() << skip;
    }
    for (int descriptor : descriptors_) {
      SCOPED_TRACE("descriptor " + std::to_string(descriptor));
      EXPECT_TRUE(CloseOnExec(pid_, descriptor)) << "a program the session started would inherit it";
      for (const Attack& attack : kAttacks) {
        const int error = AsTheCaller(attack, pid_, descriptor);
        if (error == ENOSYS) continue;  // a kernel without the call
        if (start.gains_rights) {
          EXPECT_NE(error, 0) << attack.what << ": the caller took it";
        } else {
          EXPECT_EQ(error, 0) << attack.what << " refused (" << strerror(error)
                              << ") even when the caller started kdr without any right";
        }
      }
    }
    EXPECT_STATUS(EndSession(), 0);
  }
}

// The caller's quit signal, whose default action, taken once kdr has reported it,
// dumps the process's memory with its descriptors' contents.
int QuitAsTheCaller(pid_t pid, int) { return kill(pid, SIGQUIT) == -1 ? errno : 0; }

TEST_F(KeptDescriptor, NoCoreDumpIsWrittenOfTheSession) {
  if (KDR_TEST_SANITIZED)
    GTEST_SKIP() << "a sanitizer build: the sanitizers' run-time turns core dumps off, the control's too";
  const std::string no_core = WhyNoCoreCanBeSeen();
  if (!no_core.empty()) GTEST_SKIP() << no_core;
  for (const Start& start : kStarts) {
    SCOPED_TRACE(start.name);
    std::string skip;
    if (!StartSession(start, &skip, true)) {
      GTEST_SKIP() << skip;
    }
    if (pid_ != 0) {
      EXPECT_EQ(AsTheCaller({"SIGQUIT", QuitAsTheCaller}, pid_, 0), 0) << "the caller cannot signal it";
    }
    EXPECT_KILLED_BY(EndSession(), SIGQUIT);
    if (start.gains_rights) {
      EXPECT_FALSE(HoldsACore(own_)) << "a core dump of the session was written";
    } else {
      EXPECT_TRUE(HoldsACore(own_)) << "no core dump of the control: the check could not see one";
    }
  }
}

}  // namespace
}  // namespace kdrtest
