/* libkdr against what it replaces and against the floor of any helper
 * process, side by side in one run on one live simulated board (run it
 * under kdrsim, which its children inherit):
 *
 *   libkdr_bench SECONDS ROUNDS KDRIO
 *
 * Each round measures, for SECONDS each: kdr_write_digital() answered one
 * by one; kdrio sb 3 N started once per operation (spawn, read its line,
 * wait); one line's round trip through a pipe to cat; the same request
 * written by hand to a kdr session of its own over pipes (what the session
 * costs without the library); kdr_read_digital() one by one; and
 * kdr_read_digital_all(), sixteen reads in one batch. Prints the medians, one
 * "name value" a line: operations (or round trips, or batches) per second. */
#define _GNU_SOURCE
#include <kdr.h>

#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void fail(const char *what, const char *why) {
  fprintf(stderr, "libkdr_bench: %s: %s\n", what, why);
  exit(1);
}

static kdr_board *board;
static const char *kdrio;

static void library_one(long index) {
  if (kdr_write_digital(board, 3, (int)(index & 1)) != KDR_OK)
    fail("kdr_write_digital", kdr_last_report(board));
}

static void library_read(long index) {
  int on;
  if (kdr_read_digital(board, (int)(index & 15), &on) != KDR_OK)
    fail("kdr_read_digital", kdr_last_report(board));
}

static void library_batch(long index) {
  (void)index;
  unsigned mask;
  if (kdr_read_digital_all(board, &mask) != KDR_OK)
    fail("kdr_read_digital_all", kdr_last_report(board));
}

static void kdrio_run(long index) {
  int ends[2];
  if (pipe(ends) != 0) fail("pipe", "no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_addclose(&actions, ends[0]);
  posix_spawn_file_actions_addclose(&actions, ends[1]);
  char *argv[] = {(char *)kdrio, "sb", "3", index & 1 ? "1" : "0", NULL};
  pid_t pid;
  if (posix_spawn(&pid, kdrio, &actions, NULL, argv, environ) != 0) fail(kdrio, "not started");
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  char line[64];
  ssize_t got = read(ends[0], line, sizeof line);
  close(ends[0]);
  int status;
  waitpid(pid, &status, 0);
  if (got < 2 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(kdrio, "failed");
}

static int cat_requests = -1, cat_answers = -1;
static int session_requests = -1, session_answers = -1;

/* A helper process on two pipes: its input's writing end and its output's reading end. */
static void start_helper(char *const *argv, int *requests, int *answers) {
  int to[2], from[2];
  if (pipe(to) != 0 || pipe(from) != 0) fail("pipe", "no pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(to[0], 0);
    dup2(from[1], 1);
    close(to[0]); close(to[1]); close(from[0]); close(from[1]);
    execvp(argv[0], argv);
    _exit(127);
  }
  close(to[0]);
  close(from[1]);
  *requests = to[1];
  *answers = from[0];
}

/* One line out, one line back. */
static void round_trip(int requests, int answers, const char *what) {
  static const char line[] = "sb 3 1\n";
  char back[64];
  if (write(requests, line, sizeof line - 1) != (ssize_t)(sizeof line - 1)) fail(what, "write");
  size_t got = 0;
  do {
    ssize_t count = read(answers, back + got, sizeof back - got);
    if (count <= 0) fail(what, "read");
    got += (size_t)count;
  } while (back[got - 1] != '\n');
}

/* What any request-and-answer costs: the floor of a helper process. */
static void cat_round_trip(long index) {
  (void)index;
  round_trip(cat_requests, cat_answers, "cat");
}

static void session_round_trip(long index) {
  (void)index;
  round_trip(session_requests, session_answers, "kdr session");
}

static double rate(void (*operation)(long), double seconds) {
  long count = 0;
  double start = now(), deadline = start + seconds;
  do operation(count++); while (now() < deadline);
  return (double)count / (now() - start);
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static double median(double *values, int count) {
  qsort(values, (size_t)count, sizeof *values, by_value);
  return values[count / 2];
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: libkdr_bench SECONDS ROUNDS KDRIO\n");
    return 2;
  }
  double seconds = atof(argv[1]);
  int rounds = atoi(argv[2]);
  kdrio = argv[3];
  if (rounds < 1 || rounds > 99 || !(seconds > 0)) fail("usage", "SECONDS > 0, ROUNDS 1 to 99");
  if (kdr_open(&board, NULL) != KDR_OK) fail("kdr_open", kdr_last_report(NULL));
  char *cat[] = {"cat", NULL};
  start_helper(cat, &cat_requests, &cat_answers);
  char *session[] = {getenv("KDR_PROGRAM") != NULL ? getenv("KDR_PROGRAM") : "kdr", "session", NULL};
  start_helper(session, &session_requests, &session_answers);
  double one[99], runs[99], pipe_floor[99], bare[99], read_one[99], batch[99];
  for (int round = 0; round < rounds; ++round) {
    one[round] = rate(library_one, seconds);
    runs[round] = rate(kdrio_run, seconds);
    pipe_floor[round] = rate(cat_round_trip, seconds);
    bare[round] = rate(session_round_trip, seconds);
    read_one[round] = rate(library_read, seconds);
    batch[round] = rate(library_batch, seconds);
  }
  printf("libkdr %.1f\n", median(one, rounds));
  printf("kdrio %.1f\n", median(runs, rounds));
  printf("pipe %.1f\n", median(pipe_floor, rounds));
  printf("session %.1f\n", median(bare, rounds));
  printf("read %.1f\n", median(read_one, rounds));
  printf("batch16 %.1f\n", median(batch, rounds));
  kdr_close(board);
  close(cat_requests);
  close(session_requests);
  while (wait(NULL) > 0) continue;
  return 0;
}
