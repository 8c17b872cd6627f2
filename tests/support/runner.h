// Runs kdrio, kdriof (or any program) as a caller would and records everything a
// caller can observe: standard output and standard error bytes, the exit status or
// the killing signal, and, for runs on the simulated board, the board's trace.
// Every black-box test goes through RunProgram().
#pragma once

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kdrtest {

// Paths of the programs under test and of the simulated board.
const char* KdrioPath();
const char* KdriofPath();
const char* KdrPath();  // many operations in one process
const char* SimulatorLibraryPath();
const char* SimulatorWrapperPath();

enum class Stream {
  kCapture,  // a pipe (or a packet socket, see count_writes) read by the runner
  kNull,     // /dev/null
  kClosed,   // the descriptor is closed when the program starts
  kFile,     // opened on RunOptions::*_file (stdout: O_WRONLY, stdin: O_RDONLY)
};

struct SignalPlan {
  int signal = 0;                 // 0: send nothing
  std::string when_trace_line;    // send as soon as the board's trace holds this line
  int after_ms = -1;              // or after this delay from the start
  // The run may end before the signal is due: then nothing is sent, and that is no
  // failure (RunResult::signal_sent tells which way it went).
  bool may_miss = false;
};

// A system call that the program finds refused (seccomp): -1 with this errno. With
// argument >= 0, only the calls whose argument number argument_index (0 the first)
// equals it in its low 32 bits.
struct RefusedCall {
  long number;
  int error;
  long argument = -1;
  int argument_index = 0;
};

// Sees a run stop at the entry and at the exit of each of its system calls (ptrace),
// from the program's entry point on: the dynamic loader's calls before it are not
// shown. Runs in the thread that called RunProgram, which is the tracer, so it may
// change the program's registers (PTRACE_POKEUSER) to fail a call. Tracing a program
// that gains rights at exec needs a runner that is root.
class SystemCallWatcher {
 public:
  virtual ~SystemCallWatcher() = default;
  virtual void AtStop(pid_t pid, const __ptrace_syscall_info& info) = 0;
};

struct RunOptions {
  // File executed. Empty: argv[0] is looked up through PATH of `env`, as a shell
  // starts a bare name.
  std::string program;
  std::vector<std::string> argv;  // argv[0] first, chosen freely
  std::vector<std::string> env;   // the complete environment
  std::string cwd;                // empty: the runner's own
  Stream in = Stream::kNull;
  Stream out = Stream::kCapture;
  Stream err = Stream::kCapture;
  std::string in_file, out_file, err_file;
  // Standard output and standard error on SOCK_SEQPACKET sockets instead of pipes,
  // so that every write call of the program arrives as one separate record.
  bool count_writes = false;
  std::optional<mode_t> umask;
  std::optional<uid_t> uid;       // run as this user (setresgid/setresuid)
  std::optional<gid_t> gid;
  std::vector<gid_t> groups;      // supplementary groups with uid/gid (none by default)
  // Root only: the program runs in a private mount namespace in which this folder
  // is mounted on /dev, so that /dev/port is whatever the folder holds and the real
  // device is out of reach.
  std::string device_folder;
  std::vector<int> ignored_signals;  // SIG_IGN when the program starts
  std::optional<rlim_t> file_size_limit;  // RLIMIT_FSIZE, soft and hard, in bytes
  std::optional<rlim_t> core_size_limit;  // RLIMIT_CORE likewise; none: 0, no core dump
  std::optional<unsigned long> timer_slack_ns;  // PR_SET_TIMERSLACK, inherited by the exec
  // A process group of its own, whose parent (the runner) lies in another group of the
  // same session: never orphaned, so that SIGTSTP stops it, however the runner was started.
  bool own_process_group = false;
  // Installed as the last step before the exec, while the runner is still root where
  // it is; otherwise behind no-new-privileges, as the kernel demands.
  std::vector<RefusedCall> refused_calls;
  // Board file text: the run goes on the simulated board, after the probe has shown
  // that the simulator takes effect for this program.
  std::optional<std::string> board;
  // Board runs: the trace is appended to this file, which several runs may share
  // (give each a KDRSIM_TAG), instead of a file of the run's own; RunResult::trace
  // then holds the whole file.
  std::string trace_file;
  SignalPlan send;
  SystemCallWatcher* watcher = nullptr;  // the probe of a board run is not traced
  int timeout_ms = 15000;
  // Board runs: reuse an earlier successful probe made for the same program file
  // (same device, inode, size, mode and modification time, checked again before
  // every run), user, group, working directory and environment, instead of probing
  // again. For tests that start thousands of runs; a probe that failed is never
  // reused.
  bool probe_once = false;
};

struct RunResult {
  bool ran = false;               // false: the program was not started (see test log)
  std::string out, err;
  std::vector<std::string> out_writes, err_writes;  // with count_writes
  bool exited = false;
  int exit_code = -1;
  int signal = 0;                 // killing signal when !exited
  bool timed_out = false;
  bool signal_sent = false;
  std::vector<std::string> trace;  // board runs: the trace lines, without line feeds
};

// Runs one program. Problems of the runner itself (fork, exec, a probe that shows
// the simulator is not in effect, a timeout) are recorded as test failures. Several
// threads of a test may run programs at the same time (LocaleFolder aside).
RunResult RunProgram(const RunOptions& options);

// A per-test scratch directory, removed at the end unless the test failed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Locales other than C and C.utf8 are compiled with localedef once per test process
// into a private folder; run programs with LOCPATH=<folder> LC_ALL=<name>. `name` is
// "<language>_<territory>.<charmap>", e.g. "fr_FR.UTF-8" or "fr_FR.ISO-8859-1".
// Returns the folder, or an empty string after recording a test failure when the
// locale cannot be built.
std::string LocaleFolder(const std::string& name);

// File helpers.
void WriteFile(const std::string& path, const std::string& bytes);
std::optional<std::string> ReadFile(const std::string& path);  // nullopt if absent
// The lines of a text without their line feeds; a last line without one counts too.
std::vector<std::string> SplitLines(const std::string& text);
void MakeDirs(const std::string& path, mode_t mode = 0755);
void MakeSymlink(const std::string& target, const std::string& link);
void CopyFile(const std::string& from, const std::string& to, mode_t mode);

// Runs held inside a system call, looked at from outside.
// Fills the named pipe `fifo`, whose reader the caller holds open, until a write would
// block; returns the number of bytes written (all 'x'), which wait for that reader.
size_t FillPipe(const std::string& fifo);
// Reads the named pipe's reader end `reader`, opened non-blocking, until its last
// writer has closed it; returns all it read.
std::string ReadUntilWritersGone(int reader);
// The child of this test process with the command name `name`, once it waits inside
// the system call `call` (SYS_openat, SYS_write); 0 when none is seen within 10 s.
pid_t FindHeldChild(const std::string& name, long call);

// Bytes shown with C escapes, for messages.
std::string Escape(const std::string& bytes);

// Assertions in the style of output_is / status_is.
::testing::AssertionResult BytesAre(const std::string& actual, const std::string& expected);
::testing::AssertionResult ExitedWith(const RunResult& result, int code);
::testing::AssertionResult KilledBy(const RunResult& result, int signal);
::testing::AssertionResult FileHolds(const std::string& path, const std::string& expected);
::testing::AssertionResult FileAbsent(const std::string& path);
// The two-line failure report: "Exception <class> dans le module <module> dans
// <8 upper-case hex digits>.\n<message>.\n" (the full stop only when the message does
// not end with one), cut after its 1024th byte. Any address is accepted.
::testing::AssertionResult ReportIs(const std::string& actual, const std::string& failure_class,
                                    const std::string& module, const std::string& message);

}  // namespace kdrtest

#define EXPECT_OUTPUT(result, bytes) EXPECT_TRUE(::kdrtest::BytesAre((result).out, (bytes))) << "stdout"
#define EXPECT_NO_STDERR(result) EXPECT_TRUE(::kdrtest::BytesAre((result).err, "")) << "stderr"
#define EXPECT_STATUS(result, code) EXPECT_TRUE(::kdrtest::ExitedWith((result), (code)))
#define EXPECT_KILLED_BY(result, sig) EXPECT_TRUE(::kdrtest::KilledBy((result), (sig)))
#define EXPECT_REPORT(result, cls, module, message) \
  EXPECT_TRUE(::kdrtest::ReportIs((result).err, (cls), (module), (message)))
