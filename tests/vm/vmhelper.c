// Helper of the virtual-machine stage, used in the guest and on the host alike.
//
//   vmhelper run OUT [-u UID] [-g GID] [-G GID,GID...] [-C DIR] -- PROGRAM ARGS...
//       runs PROGRAM (a path, no search) with standard input from /dev/null,
//       standard output into OUT.out and standard error into OUT.err, as the
//       given user, group and supplementary groups, in DIR; writes how it
//       ended into OUT.status: "exit N" or "signal N". Nothing else writes
//       into the two files, unlike a shell that reports a death by signal.
//   vmhelper mark PORT VALUE
//       writes one byte to an I/O port through /dev/port, never creating the
//       node: the stage's boundary between two cases in the access trace.
//   vmhelper hold
//       takes the board lock as the drivers do (an exclusive flock of a
//       descriptor of /dev/port) and keeps it until it is killed.
//   vmhelper loop SECONDS OUT -- PROGRAM ARGS...
//       runs PROGRAM one run after the other for SECONDS, standard input and
//       output from and to /dev/null, and writes into OUT the count of runs,
//       of failed ones (a status other than 0 or anything on standard error)
//       and the middle and the longest run's time in microseconds, one
//       "NAME VALUE" a line; the first failed run's standard error goes into
//       OUT.failure.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void die(const char* what) {
  fprintf(stderr, "vmhelper: %s: %s\n", what, strerror(errno));
  exit(125);
}

static void usage(void) {
  fprintf(stderr,
          "usage: vmhelper run OUT [-u UID] [-g GID] [-G GIDS] [-C DIR] -- PROGRAM ARGS...\n"
          "       vmhelper mark PORT VALUE\n"
          "       vmhelper hold\n"
          "       vmhelper loop SECONDS OUT -- PROGRAM ARGS...\n");
  exit(125);
}

static long number(const char* text) {
  char* end;
  errno = 0;
  long value = strtol(text, &end, 0);
  if (errno || end == text || *end) usage();
  return value;
}

static int open_output(const char* base, const char* suffix) {
  char path[4096];
  if (snprintf(path, sizeof path, "%s%s", base, suffix) >= (int)sizeof path) usage();
  int descriptor = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (descriptor == -1) die(path);
  return descriptor;
}

static int run(int argc, char** argv) {
  if (argc < 1) usage();
  const char* out = argv[0];
  long uid = -1, gid = -1;
  const char* groups = NULL;
  const char* dir = NULL;
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; i += 2) {
    if (i + 1 >= argc) usage();
    if (!strcmp(argv[i], "-u")) uid = number(argv[i + 1]);
    else if (!strcmp(argv[i], "-g")) gid = number(argv[i + 1]);
    else if (!strcmp(argv[i], "-G")) groups = argv[i + 1];
    else if (!strcmp(argv[i], "-C")) dir = argv[i + 1];
    else usage();
  }
  if (i + 1 >= argc) usage();
  char** command = argv + i + 1;

  int out_fd = open_output(out, ".out");
  int err_fd = open_output(out, ".err");
  int status_fd = open_output(out, ".status");
  pid_t child = fork();
  if (child == -1) die("fork");
  if (child == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd == -1 || dup2(null_fd, 0) == -1 || dup2(out_fd, 1) == -1) _exit(126);
    if (dir && chdir(dir) == -1) die(dir);
    if (groups) {
      gid_t list[32];
      int count = 0;
      char copy[512];
      snprintf(copy, sizeof copy, "%s", groups);
      for (char* item = strtok(copy, ","); item && count < 32; item = strtok(NULL, ","))
        list[count++] = (gid_t)number(item);
      if (setgroups((size_t)count, list) == -1) die("setgroups");
    }
    if (gid != -1 && setresgid((gid_t)gid, (gid_t)gid, (gid_t)gid) == -1) die("setresgid");
    if (uid != -1 && setresuid((uid_t)uid, (uid_t)uid, (uid_t)uid) == -1) die("setresuid");
    // Standard error last, so that a failure of the helper itself stays visible.
    if (dup2(err_fd, 2) == -1) _exit(126);
    execv(command[0], command);
    fprintf(stdout, "vmhelper: cannot run %s: %s\n", command[0], strerror(errno));
    _exit(127);
  }
  int status;
  while (waitpid(child, &status, 0) == -1)
    if (errno != EINTR) die("waitpid");
  if (WIFSIGNALED(status)) dprintf(status_fd, "signal %d\n", WTERMSIG(status));
  else dprintf(status_fd, "exit %d\n", WEXITSTATUS(status));
  return 0;
}

static int open_port_device(void) {
  int descriptor = open("/dev/port", O_WRONLY | O_CLOEXEC);
  if (descriptor == -1) die("/dev/port");
  return descriptor;
}

static int mark(int argc, char** argv) {
  if (argc != 2) usage();
  unsigned char value = (unsigned char)number(argv[1]);
  int descriptor = open_port_device();
  if (pwrite(descriptor, &value, 1, number(argv[0])) != 1) die("mark");
  return 0;
}

static long long now_us(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

static int by_value(const void* a, const void* b) {
  long long x = *(const long long*)a, y = *(const long long*)b;
  return (x > y) - (x < y);
}

__attribute__((noreturn)) static int hold(void) {
  int descriptor = open("/dev/port", O_RDONLY | O_CLOEXEC);
  if (descriptor == -1) die("/dev/port");
  if (flock(descriptor, LOCK_EX) == -1) die("flock");
  for (;;) pause();
}

#define MOST_RUNS 100000
static long long g_times[MOST_RUNS];

static int loop(int argc, char** argv) {
  if (argc < 4 || strcmp(argv[2], "--") != 0) usage();
  const long long seconds = number(argv[0]);
  const char* out = argv[1];
  char** command = argv + 3;
  char failure[4096];
  if (snprintf(failure, sizeof failure, "%s.failure", out) >= (int)sizeof failure) usage();
  const int err_fd = open_output(out, ".err");
  long runs = 0, failed = 0;
  const long long end = now_us() + seconds * 1000000;
  while (now_us() < end && runs < MOST_RUNS) {
    if (ftruncate(err_fd, 0) == -1 || lseek(err_fd, 0, SEEK_SET) == -1) die("ftruncate");
    const long long start = now_us();
    pid_t child = fork();
    if (child == -1) die("fork");
    if (child == 0) {
      int null_fd = open("/dev/null", O_RDWR);
      if (null_fd == -1 || dup2(null_fd, 0) == -1 || dup2(null_fd, 1) == -1 || dup2(err_fd, 2) == -1) _exit(126);
      execv(command[0], command);
      _exit(127);
    }
    int status;
    while (waitpid(child, &status, 0) == -1)
      if (errno != EINTR) die("waitpid");
    g_times[runs++] = now_us() - start;
    struct stat err;
    if (fstat(err_fd, &err) == -1) die("fstat");
    if ((!WIFEXITED(status) || WEXITSTATUS(status) != 0 || err.st_size != 0) && failed++ == 0) {
      char text[4096];
      const ssize_t count = pread(err_fd, text, sizeof text, 0);
      const int failure_fd = open(failure, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (failure_fd == -1) die(failure);
      dprintf(failure_fd, "status %d: ", status);
      if (count > 0 && write(failure_fd, text, (size_t)count) != count) die(failure);
      close(failure_fd);
    }
  }
  qsort(g_times, (size_t)runs, sizeof g_times[0], by_value);
  FILE* file = fopen(out, "w");
  if (file == NULL) die(out);
  fprintf(file, "runs %ld\nfailed %ld\nmiddle_us %lld\nslowest_us %lld\n", runs, failed,
          runs ? g_times[runs / 2] : 0, runs ? g_times[runs - 1] : 0);
  fclose(file);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) usage();
  if (!strcmp(argv[1], "run")) return run(argc - 2, argv + 2);
  if (!strcmp(argv[1], "mark")) return mark(argc - 2, argv + 2);
  if (!strcmp(argv[1], "loop")) return loop(argc - 2, argv + 2);
  if (!strcmp(argv[1], "hold")) return hold();
  usage();
}
