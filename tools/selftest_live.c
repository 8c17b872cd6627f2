/* Self-test cases with several processes on one live board, each a child of
 * this program (an "OP..." list as in selftest.c) with its own board file and
 * tag, all appending to one trace.  Holds that a signal cuts short put the
 * children's steps in a known order, so the whole trace is exact. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "selftest.h"

/* Runs scenarios in which forked children work on a board through a preloaded library, then checks
   their output, exit status and trace. A scenario first removes the leftover files it depends on,
   starts its children, and waits for a hold's line in the trace before it lets another process
   act, which is what fixes the order of steps. Children started with LIVE share their state
   through live.bin; the others do not get that file. File names are fixed and shared, so scenarios
   have to run one after another. Checks yield 0 or 1, which a scenario ORs together and the entry
   point adds up. */
enum { LIVE = 1 };

/* A child "TAG" runs OPS; its output goes to out-TAG.txt. */
static pid_t start(const char *tag, int flags, const char *board, const char *ops,
                   const char *trace_file)
{
    char board_file[64], out_file[64], err_file[64], command[4096];
    snprintf(board_file, sizeof board_file, "board-%s.txt", tag);
    snprintf(out_file, sizeof out_file, "out-%s.txt", tag);
    snprintf(err_file, sizeof err_file, "err-%s.txt", tag);
    /* Removed even when no board is given, so a file left by an earlier child with the same tag
       cannot linger. */
    unlink(board_file);
    if (board)
        write_file(board_file, board, 0644);
    snprintf(command, sizeof command, "%s child %s", expand("%S"), ops);
    /* Text still buffered at the fork would exist in both processes, and the child's freopen would
       write it out a second time. */
    fflush(stdout);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    char *argv[256];
    int argc = 0;
    /* Splitting happens at spaces only, with no quoting, so an op cannot contain one. At most 255
       words are kept, which leaves the last slot for the NULL that execv needs. */
    for (char *word = strtok(command, " "); word && argc < 255; word = strtok(NULL, " "))
        argv[argc++] = word;
    argv[argc] = NULL;
    freopen(out_file, "w", stdout);
    freopen(err_file, "w", stderr);
    /* With everything from 3 up closed, descriptor 3 is the lowest free one, and the expected
       outputs contain "open fd=3". */
    close_range(3, ~0U, 0);
    /* Values inherited from the caller's environment must not reach a child that was started
       without a board or without LIVE. These changes come after the fork, so the parent's
       environment stays as it was. */
    unsetenv("KDRSIM_STATE");
    unsetenv("KDRSIM_BOARD");
    unsetenv("KDRSIM_CLOCK");
    setenv("LD_PRELOAD", library, 1);
    setenv("KDRSIM_TRACE", trace_file, 1);
    setenv("KDRSIM_TAG", tag, 1);
    if (flags & LIVE)
        setenv("KDRSIM_STATE", "live.bin", 1);
    if (board)
        setenv("KDRSIM_BOARD", board_file, 1);
    execv(argv[0], argv);
    /* Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from the
       parent, and 126 then shows up as an unexpected status. */
    _exit(126);
}

/* Folds both kinds of ending into one number, as shells do: an exit gives its own code, a signal
   gives 128 plus its number, so SIGKILL (9) gives 137. Blocks until the child ends, so a held
   child has to be woken first. */
static int finish(pid_t pid)
{
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

/* Until the trace holds this line (a child has reached its hold). */
static int wait_for_line(const char *trace_file, const char *line)
{
    /* The newlines on both sides make this a whole-line match: "hold pause 1" must not match "hold
       pause 10". The first line of the file has no newline before it, so it is compared from
       wanted + 1 instead. */
    char wanted[200];
    snprintf(wanted, sizeof wanted, "\n%s\n", line);
    /* 2000 polls with 5 ms pauses give up after roughly ten seconds. Success is 1 here, the
       reverse of the expect functions, so callers negate the result. */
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

/* Returns 0 on a match and 1 otherwise, ready to be ORed into a scenario's result. The texts are
   printed without an added newline, so they should end with their own. */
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

/* Prints the child's standard error along with the mismatch, since that text goes to a file and
   would otherwise not be seen. */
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

/* Call this before starting any child: live.bin would carry over the previous scenario's state,
   and the trace is appended to, so old lines would break an exact comparison. */
static void fresh_board(void)
{
    unlink("live.bin");
    unlink("trace.txt");
}

/* ---- the scenarios ------------------------------------------------------- */

static int writer_and_held_reader(void)
{
    fresh_board();
    /* Failures are collected with |= rather than returned at once, so the remaining children are
       still woken and waited for. */
    int failed = 0;
    pid_t reader = start("R", LIVE, "hold read 1 20000\n", "wakeable open seek:0x303 read close",
                         "trace.txt");
    failed |= !wait_for_line("trace.txt", "R: hold read 1");
    pid_t writer = start("W", LIVE, "hold pause 1 20000\n",
                         "wakeable open seek:0x303 write:0x5a close usleep:1", "trace.txt");
    failed |= !wait_for_line("trace.txt", "W: hold pause 1");
    /* SIGUSR1 ends a process by default, yet status 0 is expected below; the children that get
       this signal have "wakeable" first in their ops. By now the writer has written 0x5a and is in
       its own hold, so the reader's delayed read must return that byte. */
    kill(reader, SIGUSR1);
    failed |= expect_status("R", finish(reader), 0);
    /* With WNOHANG, waitpid returns 0 while the writer is still running and leaves it to be
       collected by finish below. This proves that the two runs overlapped. */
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

/* Both blocks: each select code reads its input, any other code the set byte. */
static int multiplexer(void)
{
    /* The first four codes must stay in input order, because their index k is used as the input
       number below. The last four select no input and must give the "ea none" byte, 0x99. */
    static const unsigned codes[] = {4, 8, 1, 2, 0, 3, 0x10, 0x80};
    char ops[4096] = "open", want[8192] = "open fd=3\n";
    size_t o = strlen(ops), w = strlen(want);
    for (unsigned block = 0; block < 2; block++)
        for (unsigned k = 0; k < sizeof codes / sizeof codes[0]; k++) {
            unsigned base = 0x300 + 0x10 * block;
            /* o and w are the lengths so far, so each pass appends to both texts. For block 1 and
               k = 2, code 1 is written to 0x310 and the read at 0x311 must give 0x10 * 2 + 2 =
               0x22, the value the board below gives to ea 6. */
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
    /* A plain | evaluates both sides, so the output is compared even when the status was already
       wrong. */
    return failed | expect_output("M", want);
}

/* What two unlocked runs do to each other: a select written by another
 * process between a run's select and its read makes it read the other input. */
static int select_overwritten(void)
{
    fresh_board();
    /* This child only puts the two inputs into the live state and ends. Later children name no
       inputs of their own and still read 0x40 or 0x41 from it. */
    int failed = expect_status("S", finish(start("S", LIVE, "ea 0 = 0x40\nea 1 = 0x41\n",
                                                 "open close", "trace.txt")), 0);
    /* A selects with 4, which leads to 0x40, and is held before its read. B then runs to its end
       and selects with 8, so A reads 0x41 once woken. */
    pid_t reader = start("A", LIVE, "hold read 1 20000\n",
                         "wakeable open seek:0x300 write:4 seek:0x301 read close", "trace.txt");
    failed |= !wait_for_line("trace.txt", "A: hold read 1");
    failed |= expect_status("B", finish(start("B", LIVE, NULL, "open seek:0x300 write:8 close",
                                              "trace.txt")), 0);
    kill(reader, SIGUSR1);
    failed |= expect_status("A", finish(reader), 0);
    failed |= expect_output("A", "open fd=3\nseek 0x300\nwrite 1\nseek 0x301\nread 0x41\nclose 0\n");
    /* The control: the same ops as A's, with nobody in between, read 0x40. The wrong byte in A
       thus comes from B's select alone. */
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
    /* 6 is LOCK_EX|LOCK_NB, so a busy lock fails at once with errno 11 (EAGAIN on Linux) instead
       of blocking. The child still exits with 0, so the outcome has to be read from its output and
       the trace. */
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
    /* SIGKILL cannot be handled, so D gets no chance to unlock and leaves no unlock or close line
       in the trace. Waiting for its end before starting E makes sure that its descriptors, and the
       lock with them, are gone. */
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
    /* Each flip must leave 12 trace lines, so a loop of 250 flips gives 3000 and one of 249 gives
       2988. The total for all eight is 23952. */
    enum { LOOPS = 8, PORT = 0x303, START = 0x5a, LINES_PER_FLIP = 12 };
    fresh_board();
    unlink("loops.txt");
    int failed = expect_status("S", finish(start("S", LIVE, "port 0x303 = 0x5a\n", "open close",
                                                 "trace.txt")), 0);
    pid_t pids[LOOPS];
    /* An odd number of flips leaves a bit inverted. Loops 1, 3, 5 and 7 make 249 each, so expected
       becomes 0x5a ^ 0xaa = 0xf0. */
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
        /* The loops write to a trace of their own, so the lines of S and R do not enter the
           counts. All are started before any is waited for; waiting in this loop would run them
           one by one, with no contention. */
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

    /* Static because a megabyte is a lot for the stack. The expected 23952 lines, at up to 28
       bytes for the longest open line, need about 670 KB. One byte is kept for the terminator, and
       a file that cannot be opened counts as empty and fails the line count. */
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
        /* The width 63 leaves room for the terminator in body, and the range check must come
           before loop is used as an index. A line mixed with another process's text would fail
           here or in the comparisons below. */
        if (sscanf(line, "L%u: %63[^\n]", &loop, body) != 2 || loop >= LOOPS) {
            printf("  a line without a loop's tag: %s\n", line);
            failed = 1;
            break;
        }
        per_loop[loop]++;
        /* last begins as the byte that S's board gave the port, so even the first read is checked.
           After that each read must match the nearest write above it, whichever loop made it. */
        if (sscanf(body, "read 0x303 0x%x", &value) == 1 && value != last) {
            printf("  %s: the last byte written was 0x%02x\n", line, last);
            failed = 1;
            break;
        }
        /* A write moves last forward; any other line has to be one of the known steps. Reads that
           passed the check above also come through here and are accepted by their prefix. */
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
    /* A break above ends the count early, so this message and the ones per loop can follow from
       that first failure. */
    if (lines != total) {
        printf("  the loops' trace has %ld lines, expected %ld\n", lines, total);
        failed = 1;
    }
    /* Checked per loop as well, since one loop's missing lines could be made up by another's extra
       ones in the total. */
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
    /* The tag goes into the file names as it stands, so the output is in "out-run%p.txt"; only the
       trace shows the number. execv keeps the process number, so the pid from fork is the one to
       expect there. */
    pid_t pid = start("run%p", 0, NULL, "open close", "trace.txt");
    int failed = expect_status("run%p", finish(pid), 0);
    char want[128];
    snprintf(want, sizeof want, "run%d: open O_RDWR\nrun%d: close\n", (int)pid, (int)pid);
    return failed | expect("trace.txt", slurp("trace.txt", NULL), want);
}

/* Returns the number of failed scenarios and stores the number run in count. Each scenario yields
   0 or 1, so adding the results counts them. */
int run_live_scenarios(int *count)
{
    static const struct {
        const char *name;
        int (*run)(void);
    } scenarios[] = {
        {"live board: a held run reads what another run wrote while both run", writer_and_held_reader},
        {"the multiplexer: each select code reads its input, in both blocks", multiplexer},
        {"live board: a select overwritten by another run reads the other input", select_overwritten},
        {"live board: the board lock excludes other processes; a dead holder releases it",
         lock_across_processes},
        {"live board: eight locked loops of 500 accesses lose no write", eight_loops},
        {"a tag with %p names the process", tag_with_process_number},
    };
    int failures = 0;
    for (size_t i = 0; i < sizeof scenarios / sizeof scenarios[0]; i++) {
        int failed = scenarios[i].run();
        printf("%s: %s\n", failed ? "FAIL" : "ok", scenarios[i].name);
        failures += failed;
    }
    *count = (int)(sizeof scenarios / sizeof scenarios[0]);
    /* After any failure the files stay, so the children's boards, outputs and errors can be looked
       at. */
    if (failures == 0) {
        static const char *const files[] = {"live.bin", "loops.txt"};
        for (size_t i = 0; i < sizeof files / sizeof files[0]; i++)
            unlink(files[i]);
        /* The shell expands the patterns, and -f keeps rm quiet about a pattern that matches
           nothing. */
        system("rm -f board-*.txt out-*.txt err-*.txt");
    }
    return failures;
}
