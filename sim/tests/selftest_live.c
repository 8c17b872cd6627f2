/* Self-test cases with several processes on one live board, each a child of
 * this program (an "OP..." list as in selftest.c) with its own board file and
 * tag, all appending to one trace.  Holds that a signal cuts short put the
 * children's steps in a known order, so the whole trace is exact. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "selftest.h"

enum { LIVE = 1 };

/* Runs ARGV, standard output to out-TAG.txt and standard error to err-TAG.txt,
 * with the environment changed by ENV: "NAME=VALUE" sets, "NAME" alone
 * removes; the simulator's variables not named are removed. */
static pid_t spawn_argv(char *const *argv, const char *tag, const char *const *env)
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
static pid_t start(const char *tag, int flags, const char *board, const char *ops,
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
static int wait_for_line(const char *trace_file, const char *line)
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

static int expect(const char *what, const char *got, const char *want)
{
    if (strcmp(got, want) == 0)
        return 0;
    printf("  %s:\n%s  expected:\n%s", what, got, want);
    return 1;
}

static int expect_output(const char *tag, const char *want)
{
    char file[64];
    snprintf(file, sizeof file, "out-%s.txt", tag);
    return expect(file, slurp(file, NULL), want);
}

static int expect_status(const char *tag, int status, int want)
{
    if (status == want)
        return 0;
    char file[64];
    snprintf(file, sizeof file, "err-%s.txt", tag);
    printf("  %s exit status %d, expected %d; its standard error:\n%s", tag, status, want,
           slurp(file, NULL));
    return 1;
}

static void fresh_board(void)
{
    unlink("live.bin");
    unlink("trace.txt");
}

/* ---- the scenarios ------------------------------------------------------- */

static int writer_and_held_reader(void)
{
    fresh_board();
    int failed = 0;
    pid_t reader = start("R", LIVE, "hold read 1 20000\n", "wakeable open seek:0x303 read close",
                         "trace.txt");
    failed |= !wait_for_line("trace.txt", "R: hold read 1");
    pid_t writer = start("W", LIVE, "hold pause 1 20000\n",
                         "wakeable open seek:0x303 write:0x5a close usleep:1", "trace.txt");
    failed |= !wait_for_line("trace.txt", "W: hold pause 1");
    kill(reader, SIGUSR1);
    failed |= expect_status("R", finish(reader), 0);
    if (waitpid(writer, NULL, WNOHANG) != 0) {
        printf("  the writer ended before the reader\n");
        failed = 1;
    }
    kill(writer, SIGUSR1);
    failed |= expect_status("W", finish(writer), 0);
    failed |= expect_output("R", "open fd=3\nseek 0x303\nread 0x5a\nclose 0\n");
    failed |= expect("trace.txt", slurp("trace.txt", NULL),
                     "R: open O_RDWR\nR: seek 0x303\nR: hold read 1\n"
                     "W: open O_RDWR\nW: seek 0x303\nW: write 0x303 0x5a\nW: close\n"
                     "W: hold pause 1\n"
                     "R: read 0x303 0x5a\nR: close\n"
                     "W: pause 1us\n");
    return failed;
}

/* A program that keeps the device open and makes each access a positioned
 * read or write: the live board, a wave read at the time of each read, and
 * injected failures and holds counted among the reads and writes. */
static int positioned_on_live_board(void)
{
    fresh_board();
    int failed = expect_status(
        "P", finish(start("P", LIVE,
                          "ea 0 = square 100 100 1\nhold read 2 600\nfail write 2 errno 5\n",
                          "open pwrite:0x300:4 pread:0x301 pread:0x301 pwrite:0x303:0x3c "
                          "pwrite:0x303:0xc3 close", "trace.txt")), 0);
    failed |= expect_output("P", "open fd=3\nwrite 1\nread 0xc8\nread 0x00\nwrite -1 errno=5\n"
                                 "write 1\nclose 0\n");
    failed |= expect_status("Q", finish(start("Q", LIVE, NULL, "open pread:0x303 close",
                                              "trace.txt")), 0);
    failed |= expect_output("Q", "open fd=3\nread 0xc3\nclose 0\n");
    return failed | expect("trace.txt", slurp("trace.txt", NULL),
                           "P: open O_RDWR\nP: write 0x300 0x04\nP: read 0x301 0xc8\n"
                           "P: hold read 2\nP: read 0x301 0x00\nP: write 0x303 0x3c FAIL errno=5\n"
                           "P: write 0x303 0xc3\nP: close\n"
                           "Q: open O_RDWR\nQ: read 0x303 0xc3\nQ: close\n");
}

/* Both blocks: each select code reads its input, any other code the set byte. */
static int multiplexer(void)
{
    static const unsigned codes[] = {4, 8, 1, 2, 0, 3, 0x10, 0x80};
    char ops[4096] = "open", want[8192] = "open fd=3\n";
    size_t o = strlen(ops), w = strlen(want);
    for (unsigned block = 0; block < 2; block++)
        for (unsigned k = 0; k < sizeof codes / sizeof codes[0]; k++) {
            unsigned base = 0x300 + 0x10 * block;
            o += (size_t)snprintf(ops + o, sizeof ops - o, " seek:0x%x write:%u seek:0x%x read",
                                  base, codes[k], base + 1);
            w += (size_t)snprintf(want + w, sizeof want - w,
                                  "seek 0x%x\nwrite 1\nseek 0x%x\nread 0x%02x\n", base, base + 1,
                                  k < 4 ? 0x10 * (block + 1) + k : 0x99);
        }
    snprintf(ops + o, sizeof ops - o, " close");
    snprintf(want + w, sizeof want - w, "close 0\n");
    unlink("trace.txt");
    pid_t pid = start("M", 0,
                      "ea 0 = 0x10\nea 1 = 0x11\nea 2 = 0x12\nea 3 = 0x13\n"
                      "ea 4 = 0x20\nea 5 = 0x21\nea 6 = 0x22\nea 7 = 0x23\nea none = 0x99\n",
                      ops, "trace.txt");
    int failed = expect_status("M", finish(pid), 0);
    return failed | expect_output("M", want);
}

/* What two unlocked runs do to each other: a select written by another
 * process between a run's select and its read makes it read the other input. */
static int select_overwritten(void)
{
    fresh_board();
    int failed = expect_status("S", finish(start("S", LIVE, "ea 0 = 0x40\nea 1 = 0x41\n",
                                                 "open close", "trace.txt")), 0);
    pid_t reader = start("A", LIVE, "hold read 1 20000\n",
                         "wakeable open seek:0x300 write:4 seek:0x301 read close", "trace.txt");
    failed |= !wait_for_line("trace.txt", "A: hold read 1");
    failed |= expect_status("B", finish(start("B", LIVE, NULL, "open seek:0x300 write:8 close",
                                              "trace.txt")), 0);
    kill(reader, SIGUSR1);
    failed |= expect_status("A", finish(reader), 0);
    failed |= expect_output("A", "open fd=3\nseek 0x300\nwrite 1\nseek 0x301\nread 0x41\nclose 0\n");
    failed |= expect_status("C", finish(start("C", LIVE, NULL,
                                              "open seek:0x300 write:4 seek:0x301 read close",
                                              "trace.txt")), 0);
    return failed | expect_output("C", "open fd=3\nseek 0x300\nwrite 1\nseek 0x301\nread 0x40\nclose 0\n");
}

/* The board lock excludes every process on the live board, and a holder that
 * dies releases it. */
static int lock_across_processes(void)
{
    fresh_board();
    int failed = 0;
    const char *try_lock = "lockopen flock:6 lockclose";
    pid_t holder = start("A", LIVE, "hold pause 1 20000\n", "wakeable lockopen flock:6 usleep:1 lockclose",
                         "trace.txt");
    failed |= !wait_for_line("trace.txt", "A: hold pause 1");
    failed |= expect_status("B", finish(start("B", LIVE, NULL, try_lock, "trace.txt")), 0);
    kill(holder, SIGUSR1);
    failed |= expect_status("A", finish(holder), 0);
    failed |= expect_status("C", finish(start("C", LIVE, NULL, try_lock, "trace.txt")), 0);
    pid_t dying = start("D", LIVE, "hold pause 1 20000\n", "lockopen flock:6 usleep:1", "trace.txt");
    failed |= !wait_for_line("trace.txt", "D: hold pause 1");
    kill(dying, SIGKILL);
    failed |= expect_status("D", finish(dying), 128 + SIGKILL);
    failed |= expect_status("E", finish(start("E", LIVE, NULL, try_lock, "trace.txt")), 0);
    failed |= expect_output("B", "lockopen fd=3\nflock -1 errno=11\nlockclose 0\n");
    failed |= expect_output("E", "lockopen fd=3\nflock 0\nlockclose 0\n");
    return failed | expect("trace.txt", slurp("trace.txt", NULL),
                           "A: open O_RDONLY|O_CLOEXEC\nA: lock LOCK_EX|LOCK_NB\nA: hold pause 1\n"
                           "B: open O_RDONLY|O_CLOEXEC\nB: lock LOCK_EX|LOCK_NB busy\nB: close\n"
                           "A: pause 1us\nA: unlock\nA: close\n"
                           "C: open O_RDONLY|O_CLOEXEC\nC: lock LOCK_EX|LOCK_NB\nC: unlock\nC: close\n"
                           "D: open O_RDONLY|O_CLOEXEC\nD: lock LOCK_EX|LOCK_NB\nD: hold pause 1\n"
                           "E: open O_RDONLY|O_CLOEXEC\nE: lock LOCK_EX|LOCK_NB\nE: unlock\nE: close\n");
}

/* Eight loops, each flipping its own bit of one port under the board lock:
 * no write is lost, no access torn, and in the trace's order every read
 * answers the last byte written. */
static int eight_loops(void)
{
    enum { LOOPS = 8, PORT = 0x303, START = 0x5a, LINES_PER_FLIP = 12 };
    fresh_board();
    unlink("loops.txt");
    int failed = expect_status("S", finish(start("S", LIVE, "port 0x303 = 0x5a\n", "open close",
                                                 "trace.txt")), 0);
    pid_t pids[LOOPS];
    unsigned flips[LOOPS], expected = START;
    long total = 0;
    for (unsigned i = 0; i < LOOPS; i++) {
        char tag[8], ops[64];
        flips[i] = 250 - (i & 1); /* 500 or 498 accesses; the odd ones end flipped */
        if (flips[i] & 1)
            expected ^= 1u << i;
        total += LINES_PER_FLIP * flips[i];
        snprintf(tag, sizeof tag, "L%u", i);
        snprintf(ops, sizeof ops, "flip:0x%x:%u:%u", PORT, i, flips[i]);
        pids[i] = start(tag, LIVE, NULL, ops, "loops.txt");
    }
    for (unsigned i = 0; i < LOOPS; i++) {
        char tag[8];
        snprintf(tag, sizeof tag, "L%u", i);
        failed |= expect_status(tag, finish(pids[i]), 0);
    }
    char want[64];
    snprintf(want, sizeof want, "open fd=3\nseek 0x%x\nread 0x%02x\nclose 0\n", PORT, expected);
    failed |= expect_status("R", finish(start("R", LIVE, NULL, "open seek:0x303 read close",
                                              "trace.txt")), 0);
    failed |= expect_output("R", want);

    static char text[1 << 20];
    FILE *f = fopen("loops.txt", "r");
    size_t size = f ? fread(text, 1, sizeof text - 1, f) : 0;
    if (f)
        fclose(f);
    text[size] = '\0';
    long lines = 0, per_loop[LOOPS] = {0};
    unsigned last = START;
    for (char *line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
        unsigned loop, value;
        char body[64];
        lines++;
        if (sscanf(line, "L%u: %63[^\n]", &loop, body) != 2 || loop >= LOOPS) {
            printf("  a line without a loop's tag: %s\n", line);
            failed = 1;
            break;
        }
        per_loop[loop]++;
        if (sscanf(body, "read 0x303 0x%x", &value) == 1 && value != last) {
            printf("  %s: the last byte written was 0x%02x\n", line, last);
            failed = 1;
            break;
        }
        if (sscanf(body, "write 0x303 0x%x", &value) == 1)
            last = value;
        else if (strcmp(body, "open O_RDONLY|O_CLOEXEC") && strcmp(body, "lock LOCK_EX") &&
                 strcmp(body, "open O_RDWR") && strcmp(body, "seek 0x303") &&
                 strcmp(body, "close") && strcmp(body, "unlock") && strncmp(body, "read ", 5)) {
            printf("  an unexpected line: %s\n", line);
            failed = 1;
            break;
        }
    }
    if (lines != total) {
        printf("  the loops' trace has %ld lines, expected %ld\n", lines, total);
        failed = 1;
    }
    for (unsigned i = 0; i < LOOPS; i++)
        if (per_loop[i] != LINES_PER_FLIP * (long)flips[i]) {
            printf("  loop %u has %ld trace lines, expected %ld\n", i, per_loop[i],
                   LINES_PER_FLIP * (long)flips[i]);
            failed = 1;
        }
    return failed;
}

/* A tag with %p names each process by its number. */
static int tag_with_process_number(void)
{
    unlink("trace.txt");
    pid_t pid = start("run%p", 0, NULL, "open close", "trace.txt");
    int failed = expect_status("run%p", finish(pid), 0);
    char want[128];
    snprintf(want, sizeof want, "run%d: open O_RDWR\nrun%d: close\n", (int)pid, (int)pid);
    return failed | expect("trace.txt", slurp("trace.txt", NULL), want);
}

/* The wrapper with ARGS (words), standard output to out-TAG.txt; its status. */
static int run_wrapper(const char *tag, const char *args)
{
    char command[4096];
    snprintf(command, sizeof command, "%s %s", wrapper, expand(args));
    static const char *const nothing[] = {NULL};
    return finish(spawn(command, tag, nothing));
}

/* Child operations that read the eight analog inputs through the multiplexers,
 * then both digital input ports. */
static const char *read_all_inputs(void)
{
    static char ops[1024];
    size_t o = (size_t)snprintf(ops, sizeof ops, "open");
    static const unsigned codes[] = {4, 8, 1, 2};
    for (unsigned i = 0; i < 8; i++)
        o += (size_t)snprintf(ops + o, sizeof ops - o, " seek:0x%x write:%u seek:0x%x read",
                              0x300 + 0x10 * (i / 4), codes[i % 4], 0x301 + 0x10 * (i / 4));
    snprintf(ops + o, sizeof ops - o, " seek:0x304 read seek:0x314 read close");
    return ops;
}

/* The bytes that read_all_inputs printed. */
static int read_bytes(const char *tag, unsigned *bytes, int count)
{
    char file[64];
    snprintf(file, sizeof file, "out-%s.txt", tag);
    const char *text = slurp(file, NULL);
    int n = 0;
    for (const char *p = strstr(text, "read 0x"); p && n < count; p = strstr(p + 1, "read 0x"))
        bytes[n++] = (unsigned)strtoul(p + 5, NULL, 16);
    return n;
}

/* Each wave at fixed clock values gives the bytes its definition says. */
static int waveforms(void)
{
    static const char board[] =
        "ea 0 = sine 100 120 2\n"        /* 120 + 100 sin(pi t) */
        "ea 1 = square 50 100 1\n"
        "ea 2 = triangle 100 100 4\n"
        "ea 3 = ramp 100 128 2s\n"
        "ea 4 = sine 1V 1.23V 2\n"       /* 1.23 V +- 1 V, in bytes of 2.46 / 255 V */
        "ea 5 = sine 200 100 1\n"        /* held within 0 to 255 */
        "ea 6 = triangle 0.5 V 1.23 V 2 s\n"
        "ea 7 = 77\n"
        "eb 0 = toggle 2\neb 9 = toggle 0.5\neb 1 = on\n";
    static const struct {
        const char *clock;
        unsigned bytes[10]; /* EA0-EA7, then ports 0x304 and 0x314 */
    } rows[] = {
        {"0", {120, 150, 100, 28, 128, 100, 128, 77, 0x02, 0x00}},
        {"0.25", {191, 150, 125, 53, 201, 255, 153, 77, 0x02, 0x02}},
        {"0.5", {220, 50, 150, 78, 231, 100, 179, 77, 0x02, 0x00}},
        {"1.5", {20, 50, 150, 178, 24, 100, 76, 77, 0x03, 0x00}},
        {"3", {120, 150, 0, 128, 128, 100, 128, 77, 0x03, 0x00}},
        {"3.75", {49, 50, 75, 203, 54, 0, 102, 77, 0x03, 0x02}},
    };
    write_file("waves.txt", board, 0644);
    int failed = 0;
    for (size_t r = 0; r < sizeof rows / sizeof rows[0]; r++) {
        char args[2048];
        snprintf(args, sizeof args, "--board waves.txt --clock %s %%S child %s", rows[r].clock,
                 read_all_inputs());
        unsigned got[10] = {0};
        int status = run_wrapper("waves", args);
        int n = read_bytes("waves", got, 10);
        if (status != 0 || n != 10 || memcmp(got, rows[r].bytes, sizeof got) != 0) {
            printf("  at %s s (status %d):", rows[r].clock, status);
            for (int i = 0; i < n; i++)
                printf(" %u", got[i]);
            printf("\n  expected:");
            for (int i = 0; i < 10; i++)
                printf(" %u", rows[r].bytes[i]);
            printf("\n");
            failed = 1;
        }
    }
    return failed;
}

/* Noise: the same seed at the same clock reads the same byte, within its
 * spread, and the bytes change with the clock. */
static int noise(void)
{
    write_file("noise.txt", "ea 0 = noise 7 20 100\nea 1 = noise 7 20 100\nea 2 = noise 8 20 100\n", 0644);
    int failed = 0, changes = 0, seeds_differ = 0;
    unsigned first = 0;
    for (int k = 0; k < 8; k++) {
        char args[2048];
        snprintf(args, sizeof args, "--board noise.txt --clock %d.%03d %%S child %s", k, 37 * k,
                 read_all_inputs());
        unsigned got[10] = {0};
        if (run_wrapper("noise", args) != 0 || read_bytes("noise", got, 10) != 10) {
            printf("  the noise run failed\n");
            return 1;
        }
        for (int i = 0; i < 3; i++)
            if (got[i] < 80 || got[i] > 120) {
                printf("  input %d read %u, outside 100 +- 20\n", i, got[i]);
                failed = 1;
            }
        if (got[0] != got[1]) {
            printf("  one seed read %u and %u at one clock\n", got[0], got[1]);
            failed = 1;
        }
        seeds_differ += got[0] != got[2];
        changes += k > 0 && got[0] != first;
        if (k == 0)
            first = got[0];
    }
    if (changes < 4 || seeds_differ < 4) {
        printf("  the noise hardly moves: %d changes over the clock, %d seeds apart\n", changes,
               seeds_differ);
        failed = 1;
    }
    return failed;
}

/* Every byte, given as the volts the drivers read for it, reads back as itself. */
static int volts_round_trip(void)
{
    int failed = 0;
    for (unsigned first = 0; first < 256; first += 8) {
        char board[512];
        size_t b = 0;
        for (unsigned i = 0; i < 8; i++)
            b += (size_t)snprintf(board + b, sizeof board - b, "ea %u = %.5f V\n", i,
                                  (double)((long double)(first + i) / 255.0L * 2.46L));
        write_file("volts.txt", board, 0644);
        char args[2048];
        snprintf(args, sizeof args, "--board volts.txt %%S child %s", read_all_inputs());
        unsigned got[8] = {0};
        if (run_wrapper("volts", args) != 0 || read_bytes("volts", got, 8) != 8) {
            printf("  the run for %u to %u failed: %s", first, first + 7, slurp("err-volts.txt", NULL));
            return 1;
        }
        for (unsigned i = 0; i < 8; i++)
            if (got[i] != first + i) {
                printf("  %.5f V read %u, expected %u\n",
                       (double)((long double)(first + i) / 255.0L * 2.46L), got[i], first + i);
                failed = 1;
            }
    }
    return failed;
}

/* --show after known runs: the board's start values, then what the runs wrote. */
static int show_after_runs(void)
{
    fresh_board();
    write_file("shown.txt",
               "ea 0 = 1.2 V\nea 3 = sine 0.5V 1.23V 2\nea 5 = 255\nea none = 0x99\n"
               "eb 2 = on\neb 12 = toggle 1\nsa 1 = 4.5 V\nsb 0 = on\nsb 15 = on\n", 0644);
    int failed = run_wrapper("S", "--board shown.txt --state live.bin %S child open close");
    failed |= run_wrapper("S", "--state live.bin %S child open seek:0x302 write:0x80 "
                               "seek:0x313 write:0x81 seek:0x310 write:2 seek:0x300 write:0x40 close");
    if (failed)
        printf("  the runs failed: %s", slurp("err-S.txt", NULL));
    static const char table[] =
        "channel  value  volts    driven by\n"
        "EA0        124  1.19624  fixed\n"
        "EA1          0  0.00000  fixed\n"
        "EA2          0  0.00000  fixed\n"
        "EA3        179  1.72682  sine, amplitude 0.50000 V, offset 1.23000 V, period 2 s\n"
        "EA4          0  0.00000  fixed\n"
        "EA5        255  2.46000  fixed\n"
        "EA6          0  0.00000  fixed\n"
        "EA7          0  0.00000  fixed\n"
        "SA0        128  4.51765\n"
        "SA1        128  4.51765\n"
        "EB0        off           fixed\nEB1        off           fixed\n"
        "EB2         on           fixed\nEB3        off           fixed\n"
        "EB4        off           fixed\nEB5        off           fixed\n"
        "EB6        off           fixed\nEB7        off           fixed\n"
        "EB8        off           fixed\nEB9        off           fixed\n"
        "EB10       off           fixed\nEB11       off           fixed\n"
        "EB12        on           toggle, period 1 s\nEB13       off           fixed\n"
        "EB14       off           fixed\nEB15       off           fixed\n"
        "SB0         on\nSB1        off\nSB2        off\nSB3        off\n"
        "SB4        off\nSB5        off\nSB6        off\nSB7        off\n"
        "SB8         on\nSB9        off\nSB10       off\nSB11       off\n"
        "SB12       off\nSB13       off\nSB14       off\nSB15        on\n"
        "SEL0      0x40           chooses no input: the data port reads 0x99\n"
        "SEL1      0x02           chooses EA7\n";
    static const char plain[] =
        "EA0 124 1.19624 fixed\nEA1 0 0.00000 fixed\nEA2 0 0.00000 fixed\n"
        "EA3 179 1.72682 sine 0.50000 1.23000 2\nEA4 0 0.00000 fixed\nEA5 255 2.46000 fixed\n"
        "EA6 0 0.00000 fixed\nEA7 0 0.00000 fixed\n"
        "SA0 128 4.51765 -\nSA1 128 4.51765 -\n"
        "EB0 0 - fixed\nEB1 0 - fixed\nEB2 1 - fixed\nEB3 0 - fixed\nEB4 0 - fixed\n"
        "EB5 0 - fixed\nEB6 0 - fixed\nEB7 0 - fixed\nEB8 0 - fixed\nEB9 0 - fixed\n"
        "EB10 0 - fixed\nEB11 0 - fixed\nEB12 1 - toggle 1\nEB13 0 - fixed\nEB14 0 - fixed\n"
        "EB15 0 - fixed\n"
        "SB0 1 - -\nSB1 0 - -\nSB2 0 - -\nSB3 0 - -\nSB4 0 - -\nSB5 0 - -\nSB6 0 - -\n"
        "SB7 0 - -\nSB8 1 - -\nSB9 0 - -\nSB10 0 - -\nSB11 0 - -\nSB12 0 - -\nSB13 0 - -\n"
        "SB14 0 - -\nSB15 1 - -\n"
        "SEL0 0x40 - none 0x99\nSEL1 0x02 - EA7\n";
    for (int as_plain = 0; as_plain < 2; as_plain++) {
        int status = run_wrapper("show", as_plain ? "--clock 0.5 --show --plain live.bin"
                                                  : "--clock=0.5 --show live.bin");
        const char *out = slurp("out-show.txt", NULL);
        const char *rest = strchr(out, '\n');
        /* "board 2026-01-31T12:00:00Z 0.500": three words; the table's head says it in full. */
        int head_good = as_plain ? rest - out == 32 && !strncmp(out, "board ", 6) &&
                                       out[16] == 'T' && !strncmp(out + 25, "Z 0.500", 7)
                                 : !strncmp(out, "kdrsim board live.bin: started ", 31) &&
                                       strstr(out, " UTC, shown 0.500 s after\n") == rest - 25;
        if (status != 0 || !head_good) {
            printf("  --show%s status %d, first line: %.*s\n", as_plain ? " --plain" : "", status,
                   rest ? (int)(rest - out) : 80, out);
            failed = 1;
        }
        failed |= expect(as_plain ? "--show --plain" : "--show", rest ? rest + 1 : "",
                         as_plain ? plain : table);
    }
    /* A file that is not a board is refused, and the wrapper needs one. */
    write_file("junk.bin", "junk\n", 0644);
    if (run_wrapper("show", "--show junk.bin") != 2 ||
        !strstr(slurp("err-show.txt", NULL), "kdrsim: state file junk.bin is not a kdrsim board "
                                             "(5 bytes); it is left as it is: remove it to "
                                             "start a new board\n")) {
        printf("  --show of a file that is not a board: %s", slurp("err-show.txt", NULL));
        failed = 1;
    }
    if (run_wrapper("show", "--show") != 2 ||
        !strstr(slurp("err-show.txt", NULL), "--show needs a state file")) {
        printf("  --show without a file: %s", slurp("err-show.txt", NULL));
        failed = 1;
    }
    return failed;
}

/* kdrsim --set FILE LINE... as its own process, tagged TAG; NULL ends LINES. */
static pid_t start_set(const char *tag, const char *file, const char *const *lines)
{
    char *argv[32] = {(char *)wrapper, "--set", (char *)file};
    int argc = 3;
    for (; *lines && argc < 31; lines++)
        argv[argc++] = (char *)*lines;
    argv[argc] = NULL;
    static const char *const nothing[] = {NULL};
    return spawn_argv(argv, tag, nothing);
}

static int file_bytes(const char *path, unsigned char *bytes, size_t size)
{
    FILE *f = fopen(path, "rb");
    size_t n = f ? fread(bytes, 1, size, f) : 0;
    if (f)
        fclose(f);
    return n == size;
}

enum { STATE_BYTES = 4096 + 65536, START_OFFSET = 32 };

/* A run on the live board sees the lines set between two of its accesses; the
 * lines set the board as a new board's file would; a bad line changes nothing. */
static int set_live_board(void)
{
    fresh_board();
    int failed = expect_status("S", finish(start("S", LIVE, "ea 0 = 7\n", "open close",
                                                 "trace.txt")), 0);
    pid_t reader = start("R", LIVE, "hold read 2 20000\n",
                         "wakeable open seek:0x300 write:4 seek:0x301 read seek:0x301 read close",
                         "trace.txt");
    failed |= !wait_for_line("trace.txt", "R: hold read 2");
    static const char *const change[] = {"ea 0 = 0x42", NULL};
    failed |= expect_status("set", finish(start_set("set", "live.bin", change)), 0);
    kill(reader, SIGUSR1);
    failed |= expect_status("R", finish(reader), 0);
    failed |= expect_output("R", "open fd=3\nseek 0x300\nwrite 1\nseek 0x301\nread 0x07\n"
                                 "seek 0x301\nread 0x42\nclose 0\n");

    /* The same lines, once set on an empty live board and once a new board's file:
     * the two state files differ in their start alone. */
    static const char *const lines[] = {
        "ea 1 = 1.20 V", "ea 2 = sine 1V 1.23V 2", "ea 3=noise 5 10 100", "port 0x311 = 0x21",
        "ea 6 = 9", "ea none = 0x33 # comment", "", "eb 3 = on", "eb 9 = toggle 0.5",
        "port 0x304 = 0x81", "sa 0 = 200", "sb 14 = on", "port 0x303 = 0x0f", "port 0x200 = 5",
        NULL};
    char board[1024] = "";
    for (const char *const *line = lines; *line; line++)
        snprintf(board + strlen(board), sizeof board - strlen(board), "%s\n", *line);
    static unsigned char set[STATE_BYTES], made[STATE_BYTES];
    fresh_board();
    failed |= expect_status("S", finish(start("S", LIVE, NULL, "open close", "trace.txt")), 0);
    failed |= expect_status("set", finish(start_set("set", "live.bin", lines)), 0);
    int read_set = file_bytes("live.bin", set, sizeof set);
    fresh_board();
    failed |= expect_status("S", finish(start("S", LIVE, board, "open close", "trace.txt")), 0);
    if (!read_set || !file_bytes("live.bin", made, sizeof made) ||
        memcmp(set, made, START_OFFSET) != 0 ||
        memcmp(set + START_OFFSET + 8, made + START_OFFSET + 8, sizeof set - START_OFFSET - 8)) {
        printf("  the lines set on a live board differ from a new board's\n");
        failed = 1;
    }

    /* Each bad line: the parser's message for its place, and the board as it was. */
    static const struct {
        const char *line, *message;
    } refused[] = {
        {"ea 8 = 1", "expected an analog input from 0 to 7: ea 8 = 1"},
        {"port 0x300 = 0x100", "expected a byte value from 0 to 0xff: port 0x300 = 0x100"},
        {"read 0x301 = 1", "a read line belongs to each run, not to the board: read 0x301 = 1"},
        {"fail read 1 short", "a fail line belongs to each run, not to the board"},
        {"hold read 1 5", "a hold line belongs to each run, not to the board"},
    };
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; i++) {
        const char *const bad[] = {"sb 7 = on", refused[i].line, NULL};
        int status = finish(start_set("bad", "live.bin", bad));
        char want[300];
        snprintf(want, sizeof want, "kdrsim: --set live.bin, line 2: %s", refused[i].message);
        const char *err = slurp("err-bad.txt", NULL);
        static unsigned char after[STATE_BYTES];
        if (status != 2 || strncmp(err, want, strlen(want)) != 0 || strchr(err, '\n') != strrchr(err, '\n') ||
            !file_bytes("live.bin", after, sizeof after) || memcmp(after, made, sizeof made) != 0) {
            printf("  --set of \"%s\": status %d, the board %s, standard error:\n%s  expected: %s\n",
                   refused[i].line, status, memcmp(after, made, sizeof made) ? "changed" : "as it was",
                   err, want);
            failed = 1;
        }
    }
    return failed;
}

/* --set waits for an access in progress: the state file's own lock. */
static int set_waits_for_access(void)
{
    int fd = open("live.bin", O_RDWR | O_CLOEXEC);
    struct flock region = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 1};
    if (fd < 0 || fcntl(fd, F_OFD_SETLK, &region) != 0) {
        printf("  cannot lock live.bin as an access does\n");
        return 1;
    }
    static const char *const line[] = {"sb 10 = on", NULL};
    pid_t set = start_set("set", "live.bin", line);
    struct timespec pause = {0, 300000000};
    nanosleep(&pause, NULL);
    int failed = 0;
    if (waitpid(set, NULL, WNOHANG) != 0) {
        printf("  --set did not wait for the access in progress: %s", slurp("err-set.txt", NULL));
        failed = 1;
    }
    close(fd);
    failed |= expect_status("set", finish(set), 0);
    failed |= expect_status("R", finish(start("R", LIVE, NULL, "open seek:0x313 read close",
                                              "trace.txt")), 0);
    return failed | expect_output("R", "open fd=3\nseek 0x313\nread 0x44\nclose 0\n");
}

int run_live_scenarios(int *count)
{
    static const struct {
        const char *name;
        int (*run)(void);
    } scenarios[] = {
        {"live board: a held run reads what another run wrote while both run", writer_and_held_reader},
        {"live board: positioned reads and writes, a wave at each read's time, failures counted",
         positioned_on_live_board},
        {"the multiplexer: each select code reads its input, in both blocks", multiplexer},
        {"live board: a select overwritten by another run reads the other input", select_overwritten},
        {"live board: the board lock excludes other processes; a dead holder releases it",
         lock_across_processes},
        {"live board: eight locked loops of 500 accesses lose no write", eight_loops},
        {"a tag with %p names the process", tag_with_process_number},
        {"waves at fixed clocks read the bytes their definitions give", waveforms},
        {"noise: one seed at one clock reads one byte, within its spread", noise},
        {"volts lines: every byte's reading in volts reads back as that byte", volts_round_trip},
        {"--show and --show --plain after known runs", show_after_runs},
        {"--set: the board's lines between two accesses of a run, as a new board has them, "
         "all or none", set_live_board},
        {"--set waits for an access in progress", set_waits_for_access},
    };
    int failures = 0;
    for (size_t i = 0; i < sizeof scenarios / sizeof scenarios[0]; i++) {
        int failed = scenarios[i].run();
        printf("%s: %s\n", failed ? "FAIL" : "ok", scenarios[i].name);
        failures += failed;
    }
    *count = (int)(sizeof scenarios / sizeof scenarios[0]);
    if (failures == 0) {
        static const char *const files[] = {"live.bin", "loops.txt", "waves.txt", "noise.txt",
                                            "volts.txt", "shown.txt", "junk.bin"};
        for (size_t i = 0; i < sizeof files / sizeof files[0]; i++)
            unlink(files[i]);
        if (system("rm -f board-*.txt out-*.txt err-*.txt") != 0)
            fprintf(stderr, "selftest: the case files were not all removed\n");
    }
    return failures;
}
