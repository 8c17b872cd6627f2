/* Finding the kdr program and starting it, and the end of a child. */
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

/* The errors a child writes before it ends: its report is a few lines. */
#define KDR_ERRORS_MAX 65536

static int is_program(const char *path) {
  struct stat status;
  return stat(path, &status) == 0 && S_ISREG(status.st_mode) && access(path, X_OK) == 0;
}

static char *absolute(const char *path) {
  if (path[0] == '/') return strdup(path);
  char *directory = getcwd(NULL, 0);
  if (directory == NULL) return NULL;
  size_t size = strlen(directory) + strlen(path) + 2;
  char *joined = malloc(size);
  if (joined != NULL) snprintf(joined, size, "%s/%s", directory, path);
  free(directory);
  return joined;
}

static char *on_path(const char *name) {
  const char *path = getenv("PATH");
  if (path == NULL || *path == '\0') path = "/usr/local/bin:/usr/bin:/bin";
  size_t name_length = strlen(name);
  for (const char *start = path;; ) {
    const char *colon = strchr(start, ':');
    size_t length = colon != NULL ? (size_t)(colon - start) : strlen(start);
    char *candidate = malloc(length + name_length + 3);
    if (candidate == NULL) return NULL;
    /* An empty entry is the working directory. */
    if (length == 0) snprintf(candidate, name_length + 3, "./%s", name);
    else snprintf(candidate, length + name_length + 2, "%.*s/%s", (int)length, start, name);
    if (is_program(candidate)) {
      char *found = absolute(candidate);
      free(candidate);
      return found;
    }
    free(candidate);
    if (colon == NULL) return NULL;
    start = colon + 1;
  }
}

char *kdr_find_program(void) {
  const char *named = getenv("KDR_PROGRAM");
  const char *name = named != NULL && *named != '\0' ? named : "kdr";
  char *found = NULL;
  errno = 0;
  if (strchr(name, '/') != NULL) found = is_program(name) ? absolute(name) : NULL;
  else found = on_path(name);
  if (found != NULL) return found;
  if (errno == ENOMEM) {
    kdr_fail(NULL, KDR_ESYSTEM, "no memory to find the kdr program");
    return NULL;
  }
  if (strchr(name, '/') != NULL)
    kdr_fail(NULL, KDR_ENODEV, "the kdr program '%s' (named by KDR_PROGRAM) is not there or "
             "cannot be run: install the package kdr-drivers, or name the program in "
             "KDR_PROGRAM", name);
  else
    kdr_fail(NULL, KDR_ENODEV, "the kdr program '%s' is not found on PATH: install the package "
             "kdr-drivers, or name the program in KDR_PROGRAM", name);
  return NULL;
}

void kdr_free_strings(char **strings) {
  if (strings == NULL) return;
  for (char **string = strings; *string != NULL; ++string) free(*string);
  free(strings);
}

char **kdr_child_environment(void) {
  size_t count = 0;
  while (environ != NULL && environ[count] != NULL) ++count;
  char **copy = calloc(count + 2, sizeof *copy);
  if (copy == NULL) return NULL;
  size_t kept = 0;
  for (size_t index = 0; index < count; ++index) {
    if (strncmp(environ[index], "LC_ALL=", 7) == 0) continue;
    if ((copy[kept++] = strdup(environ[index])) == NULL) goto failed;
  }
  if ((copy[kept] = strdup("LC_ALL=C.UTF-8")) == NULL) goto failed;
  return copy;
failed:
  kdr_free_strings(copy);
  return NULL;
}

char **kdr_command(const kdr_board *board, const char *const *arguments) {
  size_t launchers = 0, count = 0;
  while (board->launcher[launchers] != NULL) ++launchers;
  while (arguments[count] != NULL) ++count;
  char **argv = calloc(launchers + count + 2, sizeof *argv);
  if (argv == NULL) return NULL;
  size_t at = 0;
  for (size_t index = 0; index < launchers; ++index) argv[at++] = board->launcher[index];
  argv[at++] = board->program;
  for (size_t index = 0; index < count; ++index) argv[at++] = (char *)arguments[index];
  return argv;
}

int kdr_above_standard(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

int kdr_make_pipe(int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  ends[0] = kdr_above_standard(ends[0]);
  ends[1] = kdr_above_standard(ends[1]);
  if (ends[0] >= 0 && ends[1] >= 0) return 0;
  int error = errno;
  if (ends[0] >= 0) close(ends[0]);
  if (ends[1] >= 0) close(ends[1]);
  ends[0] = ends[1] = -1;
  errno = error;
  return -1;
}

int kdr_spawn(kdr_board *board, char *const *argv, int in, int out, struct kdr_child *child) {
  child->pid = 0;
  child->errors = memfd_create("kdr-errors", MFD_CLOEXEC);
  if (child->errors >= 0) child->errors = kdr_above_standard(child->errors);
  if (child->errors < 0)
    return kdr_fail(board, KDR_ESYSTEM, "no file for the kdr program's errors: %s",
                    strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  /* The descriptors are above the standard ones, so each dup2 makes a new
   * descriptor, without close-on-exec; the originals close at the exec. */
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, child->errors, STDERR_FILENO);
  /* A session of its own, so that the terminal's Ctrl-C reaches the caller
   * alone; no signal blocked, and the signals a program expects at their
   * defaults, whatever the calling thread has set. */
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int failed = posix_spawnp(&child->pid, argv[0], &actions, &attributes, argv,
                            board->environment);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed == 0) return KDR_OK;
  close(child->errors);
  child->errors = -1;
  child->pid = 0;
  int code = failed == ENOENT || failed == EACCES || failed == ENOEXEC || failed == ENOTDIR ||
                     failed == ELOOP || failed == ENAMETOOLONG
                 ? KDR_ENODEV
                 : KDR_ESYSTEM;
  return kdr_fail(board, code, "the kdr program could not be started: %s: %s", argv[0],
                  strerror(failed));
}

static double now(void) {
  struct timespec time;
  clock_gettime(CLOCK_MONOTONIC, &time);
  return (double)time.tv_sec + (double)time.tv_nsec / 1e9;
}

void kdr_reap(struct kdr_child *child, double seconds, int *status) {
  *status = -1;
  if (child->pid <= 0) return;
  double deadline = now() + seconds;
  long pause_ns = 20000;
  for (int killed = 0;;) {
    pid_t done = waitpid(child->pid, status, killed ? 0 : WNOHANG);
    if (done == child->pid) break;
    if (done < 0 && errno != EINTR) {
      /* Reaped by the caller's own handler, or SIGCHLD ignored. */
      *status = -1;
      break;
    }
    if (done == 0 && now() >= deadline) {
      kill(child->pid, SIGKILL);
      killed = 1;
      continue;
    }
    struct timespec pause = {0, pause_ns};
    nanosleep(&pause, NULL);
    if (pause_ns < 20000000) pause_ns *= 2;
  }
  child->pid = 0;
}

char *kdr_read_errors(const struct kdr_child *child) {
  char *text = malloc(KDR_ERRORS_MAX + 1);
  if (text == NULL) return NULL;
  size_t length = 0;
  while (child->errors >= 0 && length < KDR_ERRORS_MAX) {
    ssize_t count = pread(child->errors, text + length, KDR_ERRORS_MAX - length, (off_t)length);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    length += (size_t)count;
  }
  text[length] = '\0';
  return text;
}

void kdr_describe_status(int status, char *text, size_t size) {
  if (status == -1) {
    snprintf(text, size, "ended");
  } else if (WIFSIGNALED(status)) {
    const char *name = sigabbrev_np(WTERMSIG(status));
    if (name != NULL) snprintf(text, size, "was killed by SIG%s", name);
    else snprintf(text, size, "was killed by signal %d", WTERMSIG(status));
  } else {
    snprintf(text, size, "ended with status %d", WEXITSTATUS(status));
  }
}
