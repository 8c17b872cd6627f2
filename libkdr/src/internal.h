/* The parts of libkdr shared by its sources: the board, its session and the
 * reports of failures. */
#ifndef KDR_INTERNAL_H
#define KDR_INTERNAL_H

#include "kdr.h"

#include <locale.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>

#define KDR_API __attribute__((visibility("default")))

/* How long a program may take to finish its request in hand and end once
 * told to (a held board makes a request last 2 s). */
#define KDR_END_WAIT_SECONDS 10.0

/* A line read from a child, at most this long with its line feed. */
#define KDR_LINE_MAX 8192

/* Lines read from a descriptor. */
struct kdr_lines {
  int fd;
  size_t start, end;
  char buffer[KDR_LINE_MAX];
};
/* The next line without its line feed (NUL-terminated in the buffer): 1, or
 * 0 at the end of the input, -1 on a read error (errno) or a line too long
 * (errno EMSGSIZE). */
int kdr_next_line(struct kdr_lines *lines, const char **line, size_t *length);

/* A child process: its number and the file that holds its standard error. */
struct kdr_child {
  pid_t pid;
  int errors;
};

/* The session: one kdr session child, the requests and the answers each on a pipe. */
struct kdr_session {
  struct kdr_child child;
  pid_t owner;  /* the process that started it */
  int requests; /* the writing end of its standard input */
  struct kdr_lines answers;
};

struct kdr_report {
  pthread_t thread;
  char *text;
  struct kdr_report *next;
};

struct kdr_board {
  pthread_mutex_t lock;         /* one call at a time */
  pthread_mutex_t reports_lock; /* the reports' list */
  struct kdr_report *reports;
  char **launcher; /* NULL-terminated, may be empty */
  char *program;   /* the kdr program's absolute path */
  char **environment;
  locale_t c_locale;
  struct kdr_session session; /* child.pid 0: none running */
};

/* reports.c */
/* Sets the calling thread's report on board (the report of kdr_open when
 * board is NULL) and returns code. */
int kdr_fail(kdr_board *board, int code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int kdr_fail_text(kdr_board *board, int code, const char *text);
void kdr_free_reports(kdr_board *board);
/* The code of a session's answer other than "ok" ("fail CLASS CODE
 * MESSAGE"), and its report in text. */
int kdr_explain_answer(const char *request, const char *answer, char *text, size_t size);
#define KDR_REPORT_MAX 1024
/* The code and report of a program's run that ended with status 1 and wrote
 * the report errors. */
int kdr_failure_report(kdr_board *board, const char *what, const char *errors);
/* The class and message of the failure report in errors: class is empty when
 * there is none. */
void kdr_parse_report(const char *errors, char *class_name, size_t class_size, char *message,
                      size_t message_size);

/* spawn.c */
/* The path of the kdr program (KDR_PROGRAM, or kdr on PATH), malloc'd, or
 * NULL with the report set. */
char *kdr_find_program(void);
/* The environment of the children: the caller's, with LC_ALL=C.UTF-8 so that
 * the accented letters of messages arrive as UTF-8. */
char **kdr_child_environment(void);
void kdr_free_strings(char **strings);
/* launcher, the program and the arguments (NULL-terminated), malloc'd: the
 * strings are the board's and the arguments' own. */
char **kdr_command(const kdr_board *board, const char *const *arguments);
/* Starts argv with in as its standard input and out as its standard output,
 * in a session of its own, standard error into a file of its own. */
int kdr_spawn(kdr_board *board, char *const *argv, int in, int out, struct kdr_child *child);
/* Waits for the child to end, at most seconds (then kills it); its wait
 * status in *status (-1 when something else reaped it). */
void kdr_reap(struct kdr_child *child, double seconds, int *status);
/* What the child wrote on standard error, malloc'd (never NULL but for memory). */
char *kdr_read_errors(const struct kdr_child *child);
/* "ended with status N", "killed by SIGKILL" for a wait status. */
void kdr_describe_status(int status, char *text, size_t size);
/* Descriptor fd moved above the standard ones, close-on-exec; -1 on failure. */
int kdr_above_standard(int fd);
/* A pipe, both ends close-on-exec and above the standard descriptors; -1 (with
 * both ends -1 and errno set) on failure. */
int kdr_make_pipe(int ends[2]);

/* session.c */
int kdr_session_ready(kdr_board *board);
/* Sends the requests (count lines, each with its line feed, in text) and
 * hands each answer, without its line feed, to take. A session that ends
 * before it has answered gives KDR_EENDED. */
typedef void kdr_take_answer(void *context, size_t index, const char *answer);
int kdr_session_exchange(kdr_board *board, const char *text, size_t length, size_t count,
                         kdr_take_answer *take, void *context);
void kdr_session_end(kdr_board *board);

#endif
