/* What the self-test's rooms share. */
#ifndef KDRSIM_SELFTEST_H
#define KDRSIM_SELFTEST_H

#include <sys/types.h>

extern const char *self, *library, *wrapper;

/* %S this program, %W the wrapper (a static buffer, overwritten by the next call). */
char *expand(const char *text);
/* The file's bytes (one of three static buffers); *exists tells whether it was there. */
char *slurp(const char *path, int *exists);
void write_file(const char *path, const char *text, mode_t mode);

/* Runs the child operations OP... (selftest_child.c). */
int child(int argc, char **argv);

/* Runs COMMAND (words) with standard output to out-TAG.txt and standard error to
 * err-TAG.txt; ENV: "NAME=VALUE" sets, "NAME" alone removes, and the simulator's
 * variables not named are removed. */
pid_t spawn(const char *command, const char *tag, const char *const *env);
/* Its exit status, or 128 + the signal. */
int finish(pid_t pid);

/* The cases with several processes on one live board; returns the failures. */
int run_live_scenarios(int *count);
/* The cases of a state file that another process holds or that holds what no
 * board file can set; returns the failures. */
int run_state_file_scenarios(int *count);

#endif
