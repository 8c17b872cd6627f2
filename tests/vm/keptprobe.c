// Guest helper of the virtual-machine stage: a kdr session's kept port
// descriptors under attack by its own caller, on the real /dev/port.
//
//   keptprobe -u UID -g GID -G GID,GID... -C DIR -- PROGRAM
//
// Run as root. Starts PROGRAM session as the given user, groups and working
// directory (with no limit on core dumps), asks "ea 0", and once answered lists
// the session's descriptors of the port device (1,4) as root would see them.
// Then the caller, in a process of its own with the same ids, tries to take each
// one: PTRACE_ATTACH, PTRACE_SEIZE, an open of /proc/PID/fd/N, an open of
// /proc/PID/mem, pidfd_getfd. Last it sends the session its quit signal, whose
// default action dumps core. One line per finding on standard output:
//   answer TEXT
//   descriptors N
//   descriptor N close-on-exec|inherited
//   descriptor N ATTACK taken|refused ERRNO-NAME
//   quit signal N, core dumped|no core dump, core file|no core file
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static long uid = -1, gid = -1;
static gid_t groups[32];
static int group_count;
static const char* dir = ".";

static void die(const char* what) {
  fprintf(stderr, "keptprobe: %s: %s\n", what, strerror(errno));
  exit(125);
}

static long number(const char* text) {
  char* end;
  long value = strtol(text, &end, 0);
  if (end == text || *end) {
    fprintf(stderr, "keptprobe: not a number: %s\n", text);
    exit(125);
  }
  return value;
}

static void become_caller(void) {
  if (setgroups((size_t)group_count, groups) == -1) die("setgroups");
  if (setresgid((gid_t)gid, (gid_t)gid, (gid_t)gid) == -1) die("setresgid");
  if (setresuid((uid_t)uid, (uid_t)uid, (uid_t)uid) == -1) die("setresuid");
}

// 0 taken, else the errno of the refusal.
static int attack(const char* what, pid_t pid, int descriptor) {
  char path[64];
  if (!strcmp(what, "PTRACE_ATTACH")) {
    if (ptrace(PTRACE_ATTACH, pid, NULL, NULL) == -1) return errno;
    waitpid(pid, NULL, __WALL);
    ptrace(PTRACE_DETACH, pid, NULL, NULL);
    return 0;
  }
  if (!strcmp(what, "PTRACE_SEIZE")) {
    if (ptrace(PTRACE_SEIZE, pid, NULL, NULL) == -1) return errno;
    ptrace(PTRACE_INTERRUPT, pid, NULL, NULL);
    waitpid(pid, NULL, __WALL);
    ptrace(PTRACE_DETACH, pid, NULL, NULL);
    return 0;
  }
  if (!strcmp(what, "pidfd_getfd")) {
    long pidfd = syscall(SYS_pidfd_open, pid, 0);
    if (pidfd == -1) return errno;
    long taken = syscall(SYS_pidfd_getfd, (int)pidfd, descriptor, 0);
    return taken == -1 ? errno : 0;
  }
  if (!strcmp(what, "/proc/PID/fd/N")) snprintf(path, sizeof path, "/proc/%d/fd/%d", (int)pid, descriptor);
  else snprintf(path, sizeof path, "/proc/%d/mem", (int)pid);
  // The fd entry opens the device anew: a refusal by /proc is EACCES, one by the
  // device itself (no port right) EPERM.
  return open(path, strstr(path, "/mem") ? O_RDONLY : O_RDWR) == -1 ? errno : 0;
}

static const char* const attacks[] = {"PTRACE_ATTACH", "PTRACE_SEIZE", "/proc/PID/fd/N", "/proc/PID/mem",
                                      "pidfd_getfd"};

static int close_on_exec(pid_t pid, int descriptor) {
  char path[64], text[512];
  snprintf(path, sizeof path, "/proc/%d/fdinfo/%d", (int)pid, descriptor);
  FILE* info = fopen(path, "r");
  if (!info) return 0;
  unsigned long flags = 0;
  while (fgets(text, sizeof text, info))
    if (sscanf(text, "flags: %lo", &flags) == 1) break;
  fclose(info);
  return (flags & O_CLOEXEC) != 0;
}

static int has_core_file(void) {
  DIR* folder = opendir(dir);
  if (!folder) return 0;
  int found = 0;
  for (struct dirent* entry; (entry = readdir(folder));)
    if (!strncmp(entry->d_name, "core", 4)) found = 1;
  closedir(folder);
  return found;
}

int main(int argc, char** argv) {
  int i = 1;
  for (; i + 1 < argc && strcmp(argv[i], "--"); i += 2) {
    if (!strcmp(argv[i], "-u")) uid = number(argv[i + 1]);
    else if (!strcmp(argv[i], "-g")) gid = number(argv[i + 1]);
    else if (!strcmp(argv[i], "-C")) dir = argv[i + 1];
    else if (!strcmp(argv[i], "-G")) {
      char copy[512];
      snprintf(copy, sizeof copy, "%s", argv[i + 1]);
      for (char* item = strtok(copy, ","); item && group_count < 32; item = strtok(NULL, ","))
        groups[group_count++] = (gid_t)number(item);
    } else {
      break;
    }
  }
  if (i + 1 >= argc || strcmp(argv[i], "--") || uid == -1 || gid == -1) {
    fprintf(stderr, "usage: keptprobe -u UID -g GID [-G GIDS] [-C DIR] -- PROGRAM\n");
    return 125;
  }
  const char* program = argv[i + 1];
  setvbuf(stdout, NULL, _IOLBF, 0);

  int requests[2], answers[2];
  if (pipe2(requests, O_CLOEXEC) == -1 || pipe2(answers, O_CLOEXEC) == -1) die("pipe");
  pid_t session = fork();
  if (session == -1) die("fork");
  if (session == 0) {
    struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &unlimited);
    if (chdir(dir) == -1) die(dir);
    become_caller();
    if (dup2(requests[0], 0) == -1 || dup2(answers[1], 1) == -1) die("dup2");
    execl(program, program, "session", (char*)NULL);
    die(program);
  }
  close(requests[0]);
  close(answers[1]);
  if (write(requests[1], "ea 0\n", 5) != 5) die("write");
  char answer[256];
  size_t got = 0;
  struct pollfd wait_for = {answers[0], POLLIN, 0};
  while (got < sizeof answer - 1 && (got == 0 || answer[got - 1] != '\n') && poll(&wait_for, 1, 20000) == 1) {
    ssize_t count = read(answers[0], answer + got, sizeof answer - 1 - got);
    if (count <= 0) break;
    got += (size_t)count;
  }
  answer[got] = '\0';
  printf("answer %s%s", answer, got && answer[got - 1] == '\n' ? "" : "\n");

  int descriptors[16], count = 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fd", (int)session);
  DIR* fds = opendir(path);
  for (struct dirent* entry; fds && (entry = readdir(fds)) && count < 16;) {
    char link[320];
    struct stat target;
    if (entry->d_name[0] == '.') continue;
    snprintf(link, sizeof link, "%s/%s", path, entry->d_name);
    if (stat(link, &target) == 0 && S_ISCHR(target.st_mode) && target.st_rdev == makedev(1, 4))
      descriptors[count++] = atoi(entry->d_name);
  }
  if (fds) closedir(fds);
  printf("descriptors %d\n", count);
  for (int d = 0; d < count; ++d)
    printf("descriptor %d %s\n", descriptors[d], close_on_exec(session, descriptors[d]) ? "close-on-exec" : "inherited");

  pid_t attacker = fork();
  if (attacker == -1) die("fork");
  if (attacker == 0) {
    become_caller();
    for (int d = 0; d < count; ++d) {
      for (size_t a = 0; a < sizeof attacks / sizeof attacks[0]; ++a) {
        int error = attack(attacks[a], session, descriptors[d]);
        if (error == 0) printf("descriptor %d %s taken\n", descriptors[d], attacks[a]);
        else printf("descriptor %d %s refused %s\n", descriptors[d], attacks[a], strerrorname_np(error));
      }
    }
    _exit(kill(session, SIGQUIT) == 0 ? 0 : 1);
  }
  int status;
  waitpid(attacker, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) printf("the caller could not signal its session\n");
  close(requests[1]);
  while (waitpid(session, &status, 0) == -1)
    if (errno != EINTR) die("waitpid");
  if (WIFSIGNALED(status))
    printf("quit signal %d, %s, %s\n", WTERMSIG(status), WCOREDUMP(status) ? "core dumped" : "no core dump",
           has_core_file() ? "core file" : "no core file");
  else
    printf("quit exit %d\n", WEXITSTATUS(status));
  return 0;
}
