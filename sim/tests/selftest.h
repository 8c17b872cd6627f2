/* What the self-test's rooms share. */
#ifndef KDRSIM_SELFTEST_H
#define KDRSIM_SELFTEST_H

#include <stddef.h>
#include <sys/types.h>

extern const char *self, *library, *wrapper;

/* %S this program, %W the wrapper (a static buffer, overwritten by the next call). */
char *expand(const char *text);
/* The file's bytes (one of three static buffers); *exists tells whether it was there. */
char *slurp(const char *path, int *exists);
void write_file(const char *path, const char *text, mode_t mode);

/* Runs the child operations OP... (selftest_child.c). */
int child(int argc, char **argv);

/* ---- children and their checks (selftest_run.c) -------------------------- */

/* ARGV (COMMAND in words) as a process of its own, standard output to
 * out-TAG.txt and standard error to err-TAG.txt, with the environment changed
 * by ENV: "NAME=VALUE" sets, "NAME" alone removes; the simulator's variables
 * not named are removed. */
pid_t spawn_argv(char *const *argv, const char *tag, const char *const *env);
pid_t spawn(const char *command, const char *tag, const char *const *env);
enum { LIVE = 1 };
/* This program's child OPS under the library, tagged TAG, with the board file
 * BOARD unless NULL, on the live board live.bin with LIVE. */
pid_t start(const char *tag, int flags, const char *board, const char *ops, const char *trace_file);
/* Its exit status, or 128 + the signal that ended it. */
int finish(pid_t pid);
/* The wrapper with ARGS (words, %S as in expand), tagged TAG: its status. */
int run_wrapper(const char *tag, const char *args);
/* Until the trace holds this line (a child has reached its hold); 0 if never. */
int wait_for_line(const char *trace_file, const char *line);
/* 0 when they match; else what differs is printed and 1 returned. */
int expect(const char *what, const char *got, const char *want);
int expect_output(const char *tag, const char *want);
int expect_status(const char *tag, int status, int want);
void fresh_board(void); /* no live.bin, no trace.txt */
/* Child operations that read the eight analog inputs, the two digital input
 * ports, then each block's byte of no input; the bytes they printed. */
const char *read_all_inputs(void);
int read_bytes(const char *tag, unsigned *bytes, int count);
/* The file holds SIZE bytes at least, read into BYTES. */
int file_bytes(const char *path, unsigned char *bytes, size_t size);

struct scenario {
    const char *name;
    int (*run)(void); /* 1 when it failed */
};
/* Each scenario in turn, reported on a line; returns the failures. */
int run_scenarios(const struct scenario *list, size_t count);

/* The cases with several processes on one live board, those of --show and
 * --set, and the pinned behaviours; each returns its failures. */
int run_live_scenarios(int *count);
int run_board_tool_scenarios(int *count);
int run_pinned_cases(int *count);
/* The cases of a state file that another process holds or that holds what no
 * board file can set; returns the failures. */
int run_state_file_scenarios(int *count);

#endif
