/* The self-test's way of running its children: each a process of its own with
 * its standard output and error in files named by its tag, and the checks of
 * what they left. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "selftest.h"

/* Runs ARGV, standard output to out-TAG.txt and standard error to err-TAG.txt,
 * with the environment changed by ENV: "NAME=VALUE" sets, "NAME" alone
 * removes; the simulator's variables not named are removed. */
pid_t spawn_argv(char *const *argv, const char *tag, const char *const *env)
{
    char out_file[64], err_file[64];
    snprintf(out_file, sizeof out_file, "out-%s.txt", tag);
    snprintf(err_file, sizeof err_file, "err-%s.txt", tag);
    fflush(stdout);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (!freopen(out_file, "w", stdout) || !freopen(err_file, "w", stderr))
        _exit(127);
    close_range(3, ~0U, 0);
    static const char *const simulator[] = {"KDRSIM_STATE", "KDRSIM_BOARD", "KDRSIM_CLOCK",
                                            "KDRSIM_TRACE", "KDRSIM_TAG", "LD_PRELOAD"};
    for (size_t i = 0; i < sizeof simulator / sizeof simulator[0]; i++)
        unsetenv(simulator[i]);
    for (; *env; env++)
        putenv((char *)*env);
    execv(argv[0], argv);
    _exit(126);
}

/* The same with COMMAND in words. */
pid_t spawn(const char *command, const char *tag, const char *const *env)
{
    char words[4096];
    snprintf(words, sizeof words, "%s", command);
    char *argv[256];
    int argc = 0;
    for (char *word = strtok(words, " "); word && argc < 255; word = strtok(NULL, " "))
        argv[argc++] = word;
    argv[argc] = NULL;
    return spawn_argv(argv, tag, env);
}

/* A child "TAG" of this program runs OPS under the library, its trace lines
 * tagged TAG, with the board file BOARD if not NULL. */
pid_t start(const char *tag, int flags, const char *board, const char *ops,
                   const char *trace_file)
{
    static char board_file[64], command[4096], env[6][4200];
    snprintf(board_file, sizeof board_file, "board-%s.txt", tag);
    unlink(board_file);
    if (board)
        write_file(board_file, board, 0644);
    snprintf(command, sizeof command, "%s child %s", expand("%S"), ops);
    const char *list[7];
    int n = 0;
    snprintf(env[n], sizeof env[n], "LD_PRELOAD=%s", library);
    list[n] = env[n], n++;
    snprintf(env[n], sizeof env[n], "KDRSIM_TRACE=%s", trace_file);
    list[n] = env[n], n++;
    snprintf(env[n], sizeof env[n], "KDRSIM_TAG=%s", tag);
    list[n] = env[n], n++;
    if (flags & LIVE)
        list[n++] = "KDRSIM_STATE=live.bin";
    if (board) {
        snprintf(env[n], sizeof env[n], "KDRSIM_BOARD=%s", board_file);
        list[n] = env[n], n++;
    }
    list[n] = NULL;
    return spawn(command, tag, list);
}

int finish(pid_t pid)
{
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

/* Until the trace holds this line (a child has reached its hold). */
int wait_for_line(const char *trace_file, const char *line)
{
    char wanted[200];
    snprintf(wanted, sizeof wanted, "\n%s\n", line);
    for (int i = 0; i < 2000; i++) {
        const char *text = slurp(trace_file, NULL);
        if (strstr(text, wanted) || !strncmp(text, wanted + 1, strlen(wanted + 1)))
            return 1;
        struct timespec pause = {0, 5000000};
        nanosleep(&pause, NULL);
    }
    printf("  the trace never showed: %s\n", line);
    return 0;
}

int expect(const char *what, const char *got, const char *want)
{
    if (strcmp(got, want) == 0)
        return 0;
    printf("  %s:\n%s  expected:\n%s", what, got, want);
    return 1;
}

int expect_output(const char *tag, const char *want)
{
    char file[64];
    snprintf(file, sizeof file, "out-%s.txt", tag);
    return expect(file, slurp(file, NULL), want);
}

int expect_status(const char *tag, int status, int want)
{
    if (status == want)
        return 0;
    char file[64];
    snprintf(file, sizeof file, "err-%s.txt", tag);
    printf("  %s exit status %d, expected %d; its standard error:\n%s", tag, status, want,
           slurp(file, NULL));
    return 1;
}

void fresh_board(void)
{
    unlink("live.bin");
    unlink("trace.txt");
}

/* The wrapper with ARGS (words), standard output to out-TAG.txt; its status. */
int run_wrapper(const char *tag, const char *args)
{
    char command[4096];
    snprintf(command, sizeof command, "%s %s", wrapper, expand(args));
    static const char *const nothing[] = {NULL};
    return finish(spawn(command, tag, nothing));
}

/* Child operations that read the eight analog inputs through the multiplexers,
 * then both digital input ports. */
const char *read_all_inputs(void)
{
    static char ops[1024];
    size_t o = (size_t)snprintf(ops, sizeof ops, "open");
    static const unsigned codes[] = {4, 8, 1, 2};
    for (unsigned i = 0; i < 8; i++)
        o += (size_t)snprintf(ops + o, sizeof ops - o, " seek:0x%x write:%u seek:0x%x read",
                              0x300 + 0x10 * (i / 4), codes[i % 4], 0x301 + 0x10 * (i / 4));
    snprintf(ops + o, sizeof ops - o, " seek:0x304 read seek:0x314 read seek:0x300 write:0 "
             "seek:0x301 read seek:0x310 write:0 seek:0x311 read close");
    return ops;
}

/* The bytes that read_all_inputs printed. */
int read_bytes(const char *tag, unsigned *bytes, int count)
{
    char file[64];
    snprintf(file, sizeof file, "out-%s.txt", tag);
    const char *text = slurp(file, NULL);
    int n = 0;
    for (const char *p = strstr(text, "read 0x"); p && n < count; p = strstr(p + 1, "read 0x"))
        bytes[n++] = (unsigned)strtoul(p + 5, NULL, 16);
    return n;
}

int file_bytes(const char *path, unsigned char *bytes, size_t size)
{
    FILE *f = fopen(path, "rb");
    size_t n = f ? fread(bytes, 1, size, f) : 0;
    if (f)
        fclose(f);
    return n == size;
}


int run_scenarios(const struct scenario *list, size_t count)
{
    int failures = 0;
    for (size_t i = 0; i < count; i++) {
        int failed = list[i].run();
        printf("%s: %s\n", failed ? "FAIL" : "ok", list[i].name);
        failures += failed;
    }
    return failures;
}
