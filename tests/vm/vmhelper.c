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
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static void die(const char* what) {
  fprintf(stderr, "vmhelper: %s: %s\n", what, strerror(errno));
  exit(125);
}

static void usage(void) {
  fprintf(stderr,
          "usage: vmhelper run OUT [-u UID] [-g GID] [-G GIDS] [-C DIR] -- PROGRAM ARGS...\n"
          "       vmhelper mark PORT VALUE\n");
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

int main(int argc, char** argv) {
  if (argc < 2) usage();
  if (!strcmp(argv[1], "run")) return run(argc - 2, argv + 2);
  if (!strcmp(argv[1], "mark")) return mark(argc - 2, argv + 2);
  usage();
}
