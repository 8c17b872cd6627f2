#include "support/runner.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <sys/auxv.h>
#include <sys/user.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace kdrtest {

const char* KdrioPath() { return KDR_TEST_KDRIO; }
const char* KdriofPath() { return KDR_TEST_KDRIOF; }
const char* KdrPath() { return KDR_TEST_KDR; }
const char* SimulatorLibraryPath() { return KDR_TEST_SIM_LIBRARY; }
const char* SimulatorWrapperPath() { return KDR_TEST_SIM_WRAPPER; }

namespace {

namespace fs = std::filesystem;

// The monotonic clock keeps timeouts right when the wall clock is set during a run.
long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Scratch folders are readable by every user, so that a run under another uid can
// read its board file and locales and append to its trace.
std::string MakeScratch(const char* stem) {
  // mkdtemp writes the final name over the X's in place, so it gets a writable copy that ends in a
  // null byte.
  std::string pattern = std::string("/tmp/") + stem + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << strerror(errno);
    // An empty string would turn a later path such as RunScratch() + "/x" into one at the root;
    // under this name the file creation fails instead.
    return "/nonexistent";
  }
  // mkdtemp creates the folder for its owner only (0700). Other users may now enter and read, but
  // still cannot create files in it.
  chmod(buf.data(), 0755);
  return buf.data();
}

// The folders to remove when the test process ends. The vector is allocated and never deleted, so
// it still exists when the exit handler, registered on the first call, walks through it.
std::vector<std::string>& ProcessFolders() {
  static std::vector<std::string>* folders = [] {
    atexit([] {
      for (const std::string& folder : ProcessFolders()) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
      }
    });
    return new std::vector<std::string>;
  }();
  return *folders;
}

// One scratch folder per test process for board files and traces.
const std::string& RunScratch() {
  static const std::string folder = [] {
    std::string made = MakeScratch("kdrtest-run");
    ProcessFolders().push_back(made);
    return made;
  }();
  return folder;
}

// A run under another user must be able to load the simulator, but the build tree
// may lie under a folder that user cannot enter (/root, a mktemp -d folder): such
// runs preload a copy in the world-readable scratch folder.
std::string SimulatorLibraryFor(const RunOptions& o) {
  // Asking for the user or group the tests already run as does not count as another user, so no
  // copy is made then.
  const bool other_user = (o.uid && *o.uid != geteuid()) || (o.gid && *o.gid != getegid());
  if (!other_user) return SimulatorLibraryPath();
  // Copied on first need and shared by the later runs of this process.
  static const std::string copy = [] {
    const std::string path = RunScratch() + "/libkdrsim.so";
    CopyFile(SimulatorLibraryPath(), path, 0755);
    return path;
  }();
  return copy;
}

// One counter serves all stems and threads, so no two calls give the same name: a first run with a
// board gets board-1.txt and then trace-2.txt.
std::string UniqueScratchFile(const char* stem) {
  static std::atomic<int> counter{0};
  return RunScratch() + "/" + stem + "-" + std::to_string(++counter) + ".txt";
}

// The '=' must follow the name directly: PATH matches "PATH=/bin" but not "PATHS=/bin". The size
// test comes first and keeps entry[name.size()] inside the string.
bool HasName(const std::string& entry, const std::string& name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
         entry[name.size()] == '=';
}

// The first matching entry counts. An absent variable and one set to nothing both give an empty
// string.
std::string EnvValue(const std::vector<std::string>& env, const std::string& name) {
  for (const std::string& entry : env)
    if (HasName(entry, name)) return entry.substr(name.size() + 1);
  return {};
}

// Replaces the value in place, or appends a new entry, so that a name not yet listed twice does
// not become so.
void SetEnv(std::vector<std::string>* env, const std::string& name, const std::string& value) {
  for (std::string& entry : *env) {
    if (HasName(entry, name)) {
      entry = name + "=" + value;
      return;
    }
  }
  env->push_back(name + "=" + value);
}

// The file a shell would start for a command word: the word itself when it holds a
// slash, otherwise the first executable match in PATH of the program's environment.
std::string Resolve(const std::string& word, const std::vector<std::string>& env) {
  if (word.find('/') != std::string::npos) return word;
  const std::string path = EnvValue(env, "PATH");
  size_t start = 0;
  // The comparison includes the end of the string so that an empty last element is seen: "/bin:"
  // gives "/bin" and then, with start equal to the size, the current folder. An empty PATH is
  // searched as the current folder too.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + word;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// Sends the reason up the report pipe, where Spawn waits for it, and ends the child. Text in that
// pipe is what marks a run as not started.
[[noreturn]] void ChildFail(int report_fd, const char* what) {
  // Read before the writes, which may change errno themselves.
  const char* reason = strerror(errno);
  (void)!write(report_fd, what, strlen(what));
  (void)!write(report_fd, ": ", 2);
  (void)!write(report_fd, reason, strlen(reason));
  // _exit skips the exit handlers inherited from the test process; with exit, the child would
  // delete the scratch folders its parent still uses.
  _exit(127);
}

// The seccomp program of RunOptions::refused_calls: each call is one block that
// loads the number (and the first argument) and answers with its errno.
std::vector<sock_filter> RefusalFilter(const std::vector<RefusedCall>& calls) {
  std::vector<sock_filter> f;
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  // On a match the jump skips one instruction, the ALLOW that follows. Calls made through another
  // architecture's interface have other numbers, so they are let through unfiltered.
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (const RefusedCall& call : calls) {
    const bool by_argument = call.argument >= 0;
    // Loaded again for each block, since the block before may have left an argument in the
    // accumulator.
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    // On another call number the jump passes over the rest of the block: three instructions (load,
    // compare, return) when an argument is tested, otherwise only the return. Adding an
    // instruction to a block means changing these counts.
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call.number), 0,
                         static_cast<uint8_t>(by_argument ? 3 : 1)));
    if (by_argument) {
      // Arguments are 8 bytes wide and start at offset 16, so index 1 is read at 24. The load
      // takes 4 bytes, on this little-endian machine the low half, and only that half is compared.
      f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                           static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * call.argument_index)));
      // A different argument skips the return and falls into the next block, so several entries
      // may name the same call with different arguments.
      f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call.argument), 0, 1));
    }
    // The mask keeps the error number in the low 16 bits, away from the bits that hold the action.
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(call.error) & SECCOMP_RET_DATA)));
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return f;
}

// Everything between fork and exec; only async-signal-safe calls.
// sources[t] >= 0: install on descriptor t; -2: close t; -1: leave it.
[[noreturn]] void StartChild(const RunOptions& o, const char* program, char* const* argv,
                             char* const* envp, const int sources[3], int report_fd,
                             const sock_fprog* refusals) {
  for (int target = 0; target < 3; ++target) {
    if (sources[target] < 0) continue;
    // dup2 onto the same number does nothing and would leave close-on-exec set, so the stream
    // would vanish at the exec. The flag is cleared by hand here; real copies made by dup2 start
    // without it.
    if (sources[target] == target) {
      if (fcntl(target, F_SETFD, 0) != 0) ChildFail(report_fd, "fcntl");
    } else if (dup2(sources[target], target) < 0) {
      ChildFail(report_fd, "dup2");
    }
  }
  // Closed only after every install, because a descriptor number to be closed may still be the
  // source of a later stream.
  for (int target = 0; target < 3; ++target)
    if (sources[target] == -2) close(target);

  if (o.core_size_limit) {
    struct rlimit core = {*o.core_size_limit, *o.core_size_limit};
    if (setrlimit(RLIMIT_CORE, &core) != 0) ChildFail(report_fd, "setrlimit");
  } else {
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
  }
  if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) ChildFail(report_fd, "chdir");
  if (o.umask) umask(*o.umask);
  if (o.file_size_limit) {
    struct rlimit size = {*o.file_size_limit, *o.file_size_limit};
    if (setrlimit(RLIMIT_FSIZE, &size) != 0) ChildFail(report_fd, "setrlimit");
  }
  if (o.timer_slack_ns && prctl(PR_SET_TIMERSLACK, *o.timer_slack_ns, 0UL, 0UL, 0UL) != 0)
    ChildFail(report_fd, "prctl");
  if (o.own_process_group && setpgid(0, 0) != 0) ChildFail(report_fd, "setpgid");

  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  // Ignored signals stay ignored across an exec, so whatever the test process inherited is reset
  // here. The program starts with the default for each signal but the ones listed in
  // ignored_signals.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    action.sa_handler = SIG_DFL;
    for (int ignored : o.ignored_signals)
      if (ignored == sig) action.sa_handler = SIG_IGN;
    sigaction(sig, &action, nullptr);  // the C library's reserved signals refuse; harmless
  }
  // The signal mask also survives the exec; a signal blocked in the test process would otherwise
  // never reach the program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (!o.device_folder.empty()) {
    // Mounting needs privileges, so this comes before the change of user below. The new mount
    // namespace limits the replaced /dev to this child and its descendants.
    if (unshare(CLONE_NEWNS) != 0) ChildFail(report_fd, "unshare");
    // Without this, a shared root mount would pass the bind mount on to the system's own /dev.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ChildFail(report_fd, "mount private");
    if (mount(o.device_folder.c_str(), "/dev", nullptr, MS_BIND, nullptr) != 0) ChildFail(report_fd, "mount /dev");
  }
  // While still root: the kernel grants a traced exec its rights only when the
  // credentials the tracing began with allow that. The tracer's first stop comes
  // after the exec, in the new program.
  if (o.watcher != nullptr && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ChildFail(report_fd, "ptrace");
  if (refusals != nullptr) {
    // The kernel takes a filter from an unprivileged process only with this flag. Root goes
    // without it, since the flag would also stop set-user-ID programs from gaining their rights.
    // For root the filter must therefore be installed before the user changes, and it already
    // applies to the calls that follow.
    if (geteuid() != 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ChildFail(report_fd, "no-new-privileges");
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, refusals) != 0) ChildFail(report_fd, "seccomp");
  }
  if (o.gid || o.uid) {
    // Groups first, then the group, the user last: once the user is no longer root the other two
    // calls would be refused. The supplementary groups are replaced, so an empty list drops those
    // inherited from the test process.
    if (setgroups(o.groups.size(), o.groups.data()) != 0) ChildFail(report_fd, "setgroups");
    if (o.gid && setresgid(*o.gid, *o.gid, *o.gid) != 0) ChildFail(report_fd, "setresgid");
    // Real, effective and saved ids are all set, which leaves no way back to the old user.
    if (o.uid && setresuid(*o.uid, *o.uid, *o.uid) != 0) ChildFail(report_fd, "setresuid");
  }
  execve(program, argv, envp);
  ChildFail(report_fd, "execve");
}

// A traced run: a breakpoint at the program's entry point, from which on every system
// call stop goes to the watcher.
struct Tracing {
  SystemCallWatcher* watcher = nullptr;
  bool started = false;  // past the stop after the exec
  bool at_entry = false;  // the entry point reached
  uintptr_t entry = 0;
  // The original word at the entry point, put back once the breakpoint has been hit.
  long entry_word = 0;
};

// Reads the auxiliary vector, pairs of an 8-byte type and an 8-byte value. AT_ENTRY is the address
// in memory, so it also holds for a program loaded at a random address. Returns 0 when it cannot
// be found, which OnTraceStop reports.
uintptr_t EntryPoint(pid_t pid) {
  std::optional<std::string> auxv = ReadFile("/proc/" + std::to_string(pid) + "/auxv");
  if (!auxv) return 0;
  for (size_t at = 0; at + 16 <= auxv->size(); at += 16) {
    uint64_t pair[2];
    memcpy(pair, auxv->data() + at, sizeof pair);
    if (pair[0] == AT_ENTRY) return pair[1];
  }
  return 0;
}

// Handles one stop of the traced program and lets it go on.
void OnTraceStop(Tracing& t, pid_t pid, int status) {
  const int signal = WSTOPSIG(status);
  int deliver = 0;
  if (!t.started) {
    t.started = true;
    // The first option marks system call stops with bit 0x80, which tells them from a plain
    // SIGTRAP. The second kills the program if the test process dies.
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    t.entry = EntryPoint(pid);
    // The word read may itself be -1, so errno is the only sign of a failed read.
    errno = 0;
    t.entry_word = ptrace(PTRACE_PEEKTEXT, pid, t.entry, nullptr);
    // 0xCC is the x86 breakpoint instruction. Replacing the lowest byte of the word changes the
    // byte at the entry address itself, the machine being little-endian.
    if (t.entry == 0 || errno != 0 ||
        ptrace(PTRACE_POKETEXT, pid, t.entry, (t.entry_word & ~0xFFL) | 0xCC) != 0)
      ADD_FAILURE() << "runner: cannot set a breakpoint at the entry point of the traced run";
  } else if (signal == (SIGTRAP | 0x80)) {
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0) t.watcher->AtStop(pid, info);
  } else if (signal == SIGTRAP && !t.at_entry) {
    user_regs_struct regs;
    ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
    // The processor stops one byte past the breakpoint: for an entry at 0x401000 the instruction
    // pointer reads 0x401001. The old word is restored and the pointer set back, so the program
    // runs its real first instruction.
    if (regs.rip == t.entry + 1) {
      ptrace(PTRACE_POKETEXT, pid, t.entry, t.entry_word);
      regs.rip = t.entry;
      ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
      t.at_entry = true;
    } else {
      // A SIGTRAP from elsewhere belongs to the program and is passed on.
      deliver = signal;
    }
  } else {
    // Any other signal was held back by the tracing; without delivery here the program would never
    // get it.
    deliver = signal;
  }
  // Until the entry point the program runs without system call stops, so the watcher does not see
  // the calls of the dynamic loader.
  ptrace(t.at_entry ? PTRACE_SYSCALL : PTRACE_CONT, pid, nullptr, deliver);
}

// The parent's end of one captured stream. The descriptor is -1 when the stream is not captured or
// has ended; the two pointers lead into the RunResult that Spawn returns.
struct Capture {
  int fd = -1;
  bool packets = false;
  std::string* bytes = nullptr;
  std::vector<std::string>* writes = nullptr;
};

// Takes what is available now; closes the descriptor at its end.
void Drain(Capture* c) {
  // Large, hence not on the stack, and one per thread so that runs in parallel do not share it. In
  // packet mode it also bounds a record: what exceeds 131072 bytes in one write is cut off.
  static thread_local char buffer[1 << 17];
  for (;;) {
    // Packets are taken in a loop until none is left, so the call must not wait. A pipe is read
    // once per poll, when there is known to be something.
    ssize_t n = c->packets ? recv(c->fd, buffer, sizeof buffer, MSG_DONTWAIT)
                           : read(c->fd, buffer, sizeof buffer);
    if (n > 0) {
      c->bytes->append(buffer, static_cast<size_t>(n));
      if (c->packets) {
        c->writes->emplace_back(buffer, static_cast<size_t>(n));
        continue;
      }
      return;  // a pipe is read again only after poll says it has more
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Reached at the end of the stream and on any other error; -1 takes the stream out of Spawn's
    // polling.
    close(c->fd);
    c->fd = -1;
    return;
  }
}

// A trace file that cannot be read counts as an empty trace.
std::string ReadTrace(const std::string& path) {
  std::optional<std::string> text = ReadFile(path);
  return text ? *text : std::string();
}

RunResult Spawn(const RunOptions& o, const std::string& program,
                const std::vector<std::string>& env, const std::string& trace_path) {
  RunResult r;
  // Null-terminated pointer arrays into the strings of o and env. They are built before the fork
  // because the child must not allocate memory.
  std::vector<char*> argv, envp;
  for (const std::string& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int sources[3] = {-1, -1, -1};
  std::vector<int> child_ends;
  Capture captures[2];  // stdout, stderr
  captures[0].bytes = &r.out;
  captures[0].writes = &r.out_writes;
  captures[1].bytes = &r.err;
  captures[1].writes = &r.err_writes;

  // Capture has no meaning for standard input and becomes /dev/null. The capture branch below thus
  // sees only targets 1 and 2, which keeps captures[target - 1] in range.
  const Stream how[3] = {o.in == Stream::kCapture ? Stream::kNull : o.in, o.out, o.err};
  const std::string* files[3] = {&o.in_file, &o.out_file, &o.err_file};
  bool ok = true;
  for (int target = 0; target < 3 && ok; ++target) {
    switch (how[target]) {
      case Stream::kCapture: {
        int fds[2];
        if (o.count_writes) {
          // A packet socket keeps the bounds between writes; a pipe would join "KD" and "R\n" into
          // one stretch of bytes.
          ok = socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0;
        } else {
          ok = pipe2(fds, O_CLOEXEC) == 0;
        }
        if (!ok) {
          ADD_FAILURE() << "runner: pipe: " << strerror(errno);
          break;
        }
        captures[target - 1].fd = fds[0];
        captures[target - 1].packets = o.count_writes;
        sources[target] = fds[1];
        child_ends.push_back(fds[1]);
        break;
      }
      case Stream::kNull:
      case Stream::kFile: {
        const char* path = how[target] == Stream::kNull ? "/dev/null" : files[target]->c_str();
        // Opened by the test process under its own user, without creating or truncating: a file
        // named by the test must exist, and its old content stays until overwritten. Opening a
        // named pipe for writing waits here until it has a reader.
        int fd = open(path, (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) {
          ADD_FAILURE() << "runner: cannot open " << path << ": " << strerror(errno);
          ok = false;
          break;
        }
        sources[target] = fd;
        child_ends.push_back(fd);
        break;
      }
      case Stream::kClosed:
        sources[target] = -2;
        break;
    }
  }
  int report[2] = {-1, -1};
  if (ok && pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "runner: pipe: " << strerror(errno);
    ok = false;
  }
  pid_t pid = -1;
  if (ok) {
    // Built before the fork for the same reason as the argument arrays. With no refused calls the
    // child gets a null pointer and installs no filter at all.
    std::vector<sock_filter> filter = RefusalFilter(o.refused_calls);
    sock_fprog refusals{static_cast<unsigned short>(filter.size()), filter.data()};
    pid = fork();
    if (pid == 0)
      StartChild(o, program.c_str(), argv.data(), envp.data(), sources, report[1],
                 o.refused_calls.empty() ? nullptr : &refusals);
    if (pid < 0) ADD_FAILURE() << "runner: fork: " << strerror(errno);
  }
  // The parent must drop its copies of the write ends, or it would never see the end of the
  // outputs or of the report pipe.
  for (int fd : child_ends) close(fd);
  if (report[1] >= 0) close(report[1]);
  // Covers a failed setup as well as a failed fork; both return a result whose ran was never set.
  if (pid <= 0) {
    for (Capture& c : captures)
      if (c.fd >= 0) close(c.fd);
    if (report[0] >= 0) close(report[0]);
    return r;
  }

  // The report pipe closes at the exec; anything in it is the reason the exec failed.
  std::string start_error;
  char chunk[256];
  ssize_t n;
  while ((n = read(report[0], chunk, sizeof chunk)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    start_error.append(chunk, static_cast<size_t>(n));
  }
  close(report[0]);
  // After a failed start the loop below still reaps the child, so the result can show exit status
  // 127. Check ran before trusting the exit status.
  r.ran = start_error.empty();
  if (!r.ran) ADD_FAILURE() << "runner: could not start " << program << ": " << start_error;

  Tracing tracing;
  tracing.watcher = o.watcher;
  // Taken after the exec, so the time spent on setup does not count against the timeout or the
  // signal delay.
  const long long start = NowMs();
  const long long deadline = start + o.timeout_ms;
  bool reaped = false;
  long long reaped_at = 0;
  int status = 0;
  for (;;) {
    pollfd fds[2];
    nfds_t count = 0;
    for (Capture& c : captures)
      if (c.fd >= 0) fds[count++] = {c.fd, POLLIN, 0};
    // Both conditions are needed: output may remain in the pipe after the program ends, and a
    // program may close its outputs and go on running.
    if (count == 0 && reaped) break;
    const bool watching = o.send.signal != 0 && !r.signal_sent && !reaped;
    // The wait also sets how often the rest of the loop runs: not at all for a traced run, whose
    // stops need quick service, 1 ms while a signal is still to be sent, otherwise 10 ms.
    poll(fds, count, o.watcher != nullptr && !reaped ? 0 : watching ? 1 : 10);
    for (Capture& c : captures)
      if (c.fd >= 0) {
        for (nfds_t i = 0; i < count; ++i)
          if (fds[i].fd == c.fd && fds[i].revents != 0) Drain(&c);
      }
    while (!reaped) {
      // Does not wait, so that outputs and the deadline are served too. Stops are reported only
      // for a traced child, and are handled one after another until it runs again.
      pid_t w = waitpid(pid, &status, WNOHANG | __WALL);
      if (w == pid && WIFSTOPPED(status)) {
        OnTraceStop(tracing, pid, status);
        continue;
      }
      if (w == pid) {
        reaped = true;
        reaped_at = NowMs();
      } else if (o.watcher != nullptr) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));  // running between stops
      }
      break;
    }
    const long long now = NowMs();
    if (watching) {
      // A negative delay means no condition on time. Either condition is enough, and the trace is
      // read afresh on each pass and compared by whole lines.
      bool due = o.send.after_ms >= 0 && now - start >= o.send.after_ms;
      if (!o.send.when_trace_line.empty()) {
        for (const std::string& line : SplitLines(ReadTrace(trace_path)))
          if (line == o.send.when_trace_line) due = true;
      }
      if (due) {
        kill(pid, o.send.signal);
        r.signal_sent = true;
      }
    }
    // SIGKILL cannot be caught or ignored, so the blocking wait that follows comes to an end. The
    // result then carries timed_out as well as the signal.
    if (!reaped && now > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      reaped = true;
      reaped_at = now;
      r.timed_out = true;
      ADD_FAILURE() << "runner: " << program << " did not end within " << o.timeout_ms
                    << " ms and was killed";
    }
    // A descendant that keeps the output open must not hold the test up.
    if (reaped && now - reaped_at > 2000) {
      for (Capture& c : captures)
        if (c.fd >= 0) {
          close(c.fd);
          c.fd = -1;
        }
    }
  }
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  if (!trace_path.empty()) r.trace = SplitLines(ReadTrace(trace_path));
  // A signal that found no occasion would let a test pass without testing anything, so it is a
  // failure unless the plan allows it.
  if (o.send.signal != 0 && !r.signal_sent && !o.send.may_miss)
    ADD_FAILURE() << "runner: signal " << o.send.signal << " was never sent"
                  << (o.send.when_trace_line.empty()
                          ? std::string()
                          : " (no trace line \"" + o.send.when_trace_line + "\")");
  return r;
}

// A sanitizer build of the suite passes its settings on to the programs. Its address
// checker would otherwise take SIGFPE, SIGSEGV and SIGBUS over at start-up (and keep
// the programs' own handlers off them); the programs must start with the default
// disposition, as a caller starts them.
std::vector<std::string> WithSanitizerSettings(const std::vector<std::string>& env) {
  std::vector<std::string> result = env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* value = getenv(name);
    // A value in the run's own environment takes precedence over that of the test process.
    if (value == nullptr || !EnvValue(env, name).empty()) continue;
    std::string setting = value;
    // Appended at the end, so that these settings override earlier ones of the same name.
    if (std::string(name) == "ASAN_OPTIONS") setting += ":handle_sigfpe=0:handle_segv=0:handle_sigbus=0:handle_sigill=0";
    result.push_back(std::string(name) + "=" + setting);
  }
  return result;
}

// What decides whether the simulator takes effect for a run: the program file as it
// is now (a file replaced, relinked or made set-user-ID has another identity), the
// user, the working directory and the whole environment. Empty when the program
// cannot be examined, so that it is probed.
std::string ProbeKey(const RunOptions& o, const std::string& program,
                     const std::vector<std::string>& env) {
  // stat follows symbolic links, so the key describes the file that would really be started.
  struct stat st;
  if (stat(program.c_str(), &st) != 0) return {};
  std::string key = program;
  auto add = [&key](long long value) {
    // Paths and environment entries cannot contain a null byte, so neighbouring fields cannot run
    // together: 12 and 3 differ from 1 and 23.
    key += '\0';
    key += std::to_string(value);
  };
  add(static_cast<long long>(st.st_dev));
  add(static_cast<long long>(st.st_ino));
  add(st.st_size);
  add(st.st_mode);
  add(st.st_uid);
  add(st.st_gid);
  add(st.st_mtim.tv_sec);
  add(st.st_mtim.tv_nsec);
  // The change time also moves when the content is rewritten and the modification time then set
  // back.
  add(st.st_ctim.tv_sec);
  add(st.st_ctim.tv_nsec);
  // User ids are unsigned and widened here, so -1 cannot collide with a real one.
  add(o.uid ? static_cast<long long>(*o.uid) : -1);
  add(o.gid ? static_cast<long long>(*o.gid) : -1);
  key += '\0';
  // An empty cwd means the program inherits the folder of the test process, so that folder goes
  // into the key.
  if (o.cwd.empty()) {
    char here[4096];
    if (getcwd(here, sizeof here) == nullptr) return {};
    key += here;
  } else {
    key += o.cwd;
  }
  for (const std::string& entry : env) {
    key += '\0';
    key += entry;
  }
  return key;
}

// Guards the set returned by Probed, which is shared by all threads that run programs.
std::mutex probed_mutex;
std::set<std::string>& Probed() {
  static std::set<std::string> keys;
  return keys;
}

// An empty key stands for "not known" and never matches; RememberProbe likewise refuses to store
// it.
bool AlreadyProbed(const std::string& key) {
  if (key.empty()) return false;
  std::lock_guard<std::mutex> lock(probed_mutex);
  return Probed().count(key) != 0;
}

void RememberProbe(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard<std::mutex> lock(probed_mutex);
  Probed().insert(key);
}

}  // namespace

// A final newline does not start another line: "a\nb\n" and "a\nb" both give two lines, "\n" gives
// one empty line and an empty text none.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

RunResult RunProgram(const RunOptions& o) {
  if (o.argv.empty()) {
    ADD_FAILURE() << "runner: argv is empty";
    return {};
  }
  const std::string program = o.program.empty() ? Resolve(o.argv[0], o.env) : o.program;
  if (program.empty()) {
    ADD_FAILURE() << "runner: " << o.argv[0] << " not found through PATH";
    return {};
  }
  std::vector<std::string> env = WithSanitizerSettings(o.env);
  if (!o.board) return Spawn(o, program, env, "");

  // On a lab PC /dev/port is the real board: run nothing before the simulator has
  // shown that it takes effect for this very program, user and environment.
  const std::string preload = EnvValue(env, "LD_PRELOAD");
  const std::string library = SimulatorLibraryFor(o);
  // The simulator goes first so that its functions are found before those of a library the test
  // preloads itself, which stays in the list.
  SetEnv(&env, "LD_PRELOAD", preload.empty() ? library : library + ":" + preload);
  // Computed once LD_PRELOAD is set but before the board and trace paths are added: those differ
  // from run to run and no key would ever match again.
  const std::string probe_key = o.probe_once ? ProbeKey(o, program, env) : std::string();
  if (!AlreadyProbed(probe_key)) {
    // The probe starts the program without arguments and with a program path in a
    // folder that does not exist: should the simulator not take effect, kdrio does
    // nothing and kdriof cannot create a result file, so no port is touched.
    RunOptions probe = o;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole word is kept;
    // "/usr/bin/kdrio" gives "kdrio".
    const std::string name = o.argv[0].substr(o.argv[0].rfind('/') + 1);
    probe.argv = {RunScratch() + "/no-such-folder/" + name};
    probe.board.reset();
    // The signal and the watcher are meant for the real run. User, folder, limits and refused
    // calls stay as copied, so the probe meets the same conditions.
    probe.send = SignalPlan();
    probe.watcher = nullptr;
    probe.in = Stream::kNull;
    probe.out = Stream::kCapture;
    probe.err = Stream::kCapture;
    probe.count_writes = false;
    probe.timeout_ms = 10000;
    // A separate copy, because the real run must not see KDRSIM_PROBE.
    std::vector<std::string> probe_env = env;
    SetEnv(&probe_env, "KDRSIM_PROBE", "1");
    RunResult seen = Spawn(probe, program, probe_env, "");
    if (!seen.ran) return {};  // Spawn has said why the program could not start
    // Only the exact answer with status 0 counts. A program that ignores the preload, such as a
    // static one, may well exit with 0 but does not print this line.
    if (!(seen.exited && seen.exit_code == 0 && seen.out == "kdrsim active\n")) {
      ADD_FAILURE() << "the simulated board is not in effect for " << program
                    << " (probe: stdout \"" << Escape(seen.out) << "\", stderr \""
                    << Escape(seen.err) << "\", "
                    << (seen.exited ? "exit " + std::to_string(seen.exit_code)
                                    : "signal " + std::to_string(seen.signal))
                    << "); the command was not run";
      return {};
    }
    RememberProbe(probe_key);
  }

  const std::string board_path = UniqueScratchFile("board");
  const std::string trace_path = o.trace_file.empty() ? UniqueScratchFile("trace") : o.trace_file;
  WriteFile(board_path, *o.board);
  // A new trace must be writable for a run under another user. A trace file named by the caller
  // keeps its content and mode, so the result's trace then includes lines already in it.
  if (o.trace_file.empty()) {
    WriteFile(trace_path, "");
    chmod(trace_path.c_str(), 0666);
  }
  SetEnv(&env, "KDRSIM_BOARD", board_path);
  SetEnv(&env, "KDRSIM_TRACE", trace_path);
  return Spawn(o, program, env, trace_path);
}

TempDir::TempDir() : path_(MakeScratch("kdrtest")) {}

// The folder of a failed test is kept for study. Outside a running test there is no test info and
// the folder is removed.
TempDir::~TempDir() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test != nullptr && test->result()->Failed()) {
    fprintf(stderr, "kept the scratch folder %s of the failed test\n", path_.c_str());
    return;
  }
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

namespace {

// The ASSERT macros return from the function without a value, so success is told through built,
// which stays empty on any failure.
void RequireLocale(const std::string& folder, const std::string& name, std::string* built) {
  // The name is split at the first dot: "fr_FR.ISO-8859-1" becomes the source fr_FR and the
  // character set ISO-8859-1.
  const size_t dot = name.find('.');
  ASSERT_NE(dot, std::string::npos) << "locale name " << name << " needs a character set";
  RunOptions o;
  o.program = "/usr/bin/localedef";
  o.argv = {"localedef", "--no-archive", "-i", name.substr(0, dot), "-f", name.substr(dot + 1),
            folder + "/" + name};
  o.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  o.timeout_ms = 120000;
  RunResult r = RunProgram(o);
  ASSERT_TRUE(r.exited && r.exit_code == 0)
      << "localedef could not build the locale " << name << ": " << Escape(r.err);
  struct stat st;
  ASSERT_EQ(stat((folder + "/" + name + "/LC_NUMERIC").c_str(), &st), 0)
      << "localedef left no LC_NUMERIC for " << name;
  *built = folder;
}

}  // namespace

std::string LocaleFolder(const std::string& name) {
  static const std::string folder = [] {
    std::string made = MakeScratch("kdrtest-locales");
    ProcessFolders().push_back(made);
    return made;
  }();
  static std::map<std::string, bool> built;
  // Looking a name up enters it as false, and it turns true only after a successful build, so a
  // failed locale is tried again on the next call.
  if (built[name]) return folder;
  std::string result;
  RequireLocale(folder, name, &result);
  if (result.empty()) {
    ADD_FAILURE() << "locale " << name << " is not available; the test cannot run";
    return {};
  }
  built[name] = true;
  return folder;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot write " << path << ": " << strerror(errno);
    return;
  }
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
    ADD_FAILURE() << "cannot write " << path;
  fclose(f);
}

// No value means the file could not be opened, an empty string that it is empty; FileHolds depends
// on the difference. Reading to the end instead of asking for the size matters for files under
// /proc, which report a size of 0.
std::optional<std::string> ReadFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
  fclose(f);
  return bytes;
}

void MakeDirs(const std::string& path, mode_t mode) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) ADD_FAILURE() << "cannot create " << path << ": " << error.message();
  // Sets the mode whatever the umask, on the last folder only; parents created on the way keep the
  // default.
  chmod(path.c_str(), mode);
}

void MakeSymlink(const std::string& target, const std::string& link) {
  if (symlink(target.c_str(), link.c_str()) != 0)
    ADD_FAILURE() << "cannot link " << link << " to " << target << ": " << strerror(errno);
}

void CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::error_code error;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (error) ADD_FAILURE() << "cannot copy " << from << " to " << to << ": " << error.message();
  chmod(to.c_str(), mode);
}

// The pipe must already be open for reading, or this non-blocking open fails. The bytes stay in
// the pipe after the close as long as that reader is open.
size_t FillPipe(const std::string& fifo) {
  const int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (filler < 0) {
    ADD_FAILURE() << "cannot open the FIFO " << fifo << " to fill it: " << strerror(errno);
    return 0;
  }
  size_t filled = 0;
  const std::string block(4096, 'x');
  // Blocks of 4096 bytes go in whole or not at all, so the first round may stop with some room
  // left; the single bytes of the second round use it up. An empty pipe of 65536 bytes takes 16
  // blocks and then refuses the first single byte.
  for (size_t size : {block.size(), size_t{1}}) {
    ssize_t n;
    while ((n = write(filler, block.data(), size)) > 0) filled += static_cast<size_t>(n);
  }
  close(filler);
  return filled;
}

// Meant for a non-blocking reader: with nothing to read it waits up to 100 ms and tries again. It
// returns at once if no writer has opened the pipe yet, so call it only after one has.
std::string ReadUntilWritersGone(int reader) {
  std::string seen;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(reader, buffer, sizeof buffer);
    if (n > 0) {
      seen.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return seen;
    } else {
      pollfd p{reader, POLLIN, 0};
      poll(&p, 1, 100);
    }
  }
}

// Looks for a direct child of this process with the given name that is waiting inside the given
// system call. It tries 1000 times, 10 ms apart, so gives up after 10 seconds or more and returns
// 0.
pid_t FindHeldChild(const std::string& name, long call) {
  // The newline belongs to the match: without it parent 12 would also match 123.
  const std::string parent = "PPid:\t" + std::to_string(getpid()) + "\n";
  for (int tries = 0; tries < 1000; ++tries) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::optional<std::string> comm = ReadFile("/proc/" + pid + "/comm");
      std::optional<std::string> status = ReadFile("/proc/" + pid + "/status");
      std::optional<std::string> syscall = ReadFile("/proc/" + pid + "/syscall");
      // A process may end between the listing and the reads; its files are then missing and it is
      // passed over.
      if (!comm || *comm != name + "\n" || !status || status->find(parent) == std::string::npos ||
          !syscall)
        continue;
      // The file starts with the number of the call the process is blocked in. The space after it
      // keeps call 1 from matching 16.
      if (syscall->rfind(std::to_string(call) + " ", 0) == 0) return std::stoi(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

std::string Escape(const std::string& bytes) {
  std::string shown;
  // Taken as unsigned, so that byte 0xF4 is shown as \xF4 and not as a sign-extended negative
  // number.
  for (unsigned char c : bytes) {
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\\') {
      shown += "\\\\";
    } else if (c == '"') {
      shown += "\\\"";
    } else if (c >= 0x20 && c < 0x7F) {
      shown += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      shown += hex;
    }
  }
  return shown;
}

::testing::AssertionResult BytesAre(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected \"" << Escape(expected) << "\" ("
                                       << expected.size() << " bytes)\n  actual \""
                                       << Escape(actual) << "\" (" << actual.size() << " bytes)";
}

namespace {

std::string Ending(const RunResult& r) {
  // The order matters: a program that never started may show status 127, and one that timed out
  // shows the runner's own SIGKILL.
  if (!r.ran) return "was not run";
  if (r.timed_out) return "timed out";
  if (r.exited) return "exited with status " + std::to_string(r.exit_code);
  return std::string("was killed by signal ") + std::to_string(r.signal) + " (" +
         strsignal(r.signal) + ")";
}

}  // namespace

::testing::AssertionResult ExitedWith(const RunResult& r, int code) {
  if (r.ran && r.exited && r.exit_code == code) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected exit status " << code << ", the program "
                                       << Ending(r) << "; stderr \"" << Escape(r.err) << "\"";
}

::testing::AssertionResult KilledBy(const RunResult& r, int signal) {
  // A timeout is excluded because the runner's SIGKILL would otherwise pass for the death the test
  // expects.
  if (r.ran && !r.exited && !r.timed_out && r.signal == signal)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected death by signal " << signal << " ("
                                       << strsignal(signal) << "), the program " << Ending(r)
                                       << "; stderr \"" << Escape(r.err) << "\"";
}

::testing::AssertionResult FileHolds(const std::string& path, const std::string& expected) {
  std::optional<std::string> bytes = ReadFile(path);
  if (!bytes) return ::testing::AssertionFailure() << path << " does not exist";
  ::testing::AssertionResult same = BytesAre(*bytes, expected);
  if (!same) return ::testing::AssertionFailure() << path << ": " << same.message();
  return same;
}

::testing::AssertionResult FileAbsent(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link to a missing file counts as present.
  if (lstat(path.c_str(), &st) != 0) return ::testing::AssertionSuccess();
  std::optional<std::string> bytes = ReadFile(path);
  return ::testing::AssertionFailure() << path << " exists, holding \""
                                       << Escape(bytes ? *bytes : "") << "\"";
}

::testing::AssertionResult ReportIs(const std::string& actual, const std::string& failure_class,
                                    const std::string& module, const std::string& message) {
  // The eight # signs hold the place of an address that differs between builds. For class
  // EControlC and module kdrio the head is 46 bytes long, so positions 46 to 53 accept any
  // upper-case hexadecimal digit.
  const std::string head = "Exception " + failure_class + " dans le module " + module + " dans ";
  // A message that already ends in a full stop gets no second one, and an empty message gets none.
  const bool needs_stop = !message.empty() && message.back() != '.';
  std::string full = head + "########.\n" + message + (needs_stop ? "." : "") + "\n";
  // The expected report is cut at 1024 bytes, so a longer message must arrive cut at the same
  // place, without its final newline.
  if (full.size() > 1024) full.resize(1024);
  // Equal sizes are required first, which keeps actual[i] in range in the loop.
  bool same = actual.size() == full.size();
  for (size_t i = 0; same && i < full.size(); ++i) {
    if (i >= head.size() && i < head.size() + 8) {
      const char c = actual[i];
      same = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    } else {
      same = actual[i] == full[i];
    }
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "expected the report \"" << Escape(full) << "\" (" << full.size()
         << " bytes, # = any upper-case hexadecimal digit)\n  actual \"" << Escape(actual)
         << "\" (" << actual.size() << " bytes)";
}

}  // namespace kdrtest
