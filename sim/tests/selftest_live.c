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

/* ---- the scenarios ------------------------------------------------------- */

static int writer_and_held_reader(void)
{
    fresh_board();
    int failed = 0;
    /* R is held at its first read, after its open and seek. The 0x5a it must return is written
       only during that hold, so the test shows that the byte is taken when the hold ends and not
       when it begins. */
    pid_t reader = start("R", LIVE, "hold read 1 20000\n", "wakeable open seek:0x303 read close",
                         "trace.txt");
    /* W starts only once R's hold is in the trace, which fixes the order of the two processes'
       lines. */
    failed |= !wait_for_line("trace.txt", "R: hold read 1");
    pid_t writer = start("W", LIVE, "hold pause 1 20000\n",
                         "wakeable open seek:0x303 write:0x5a close usleep:1", "trace.txt");
    /* W pauses after its write and close, so this line means the byte is on the board before R is
       woken. */
    failed |= !wait_for_line("trace.txt", "W: hold pause 1");
    kill(reader, SIGUSR1);
    failed |= expect_status("R", finish(reader), 0);
    /* With WNOHANG, waitpid gives 0 while the child still runs. Anything else means W was gone,
       and the two runs would not have overlapped when R read. */
    if (waitpid(writer, NULL, WNOHANG) != 0) {
        printf("  the writer ended before the reader\n");
        failed = 1;
    }
    kill(writer, SIGUSR1);
    failed |= expect_status("W", finish(writer), 0);
    failed |= expect_output("R", "open fd=3\nseek 0x303\nread 0x5a\nclose 0\n");
    /* R's read and close must fall between W's "hold pause" and "pause" lines, the time when W was
       alive but held. */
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
    /* Reads and writes are counted separately. Writing 4 to 0x300 selects input 0, whose square
       wave swings 100 about 100: the first read gives 200 (0xc8), and the hold on the second
       carries it into the low half of the period, giving 0. Of the three writes only the second,
       0x3c, fails. */
    int failed = expect_status(
        "P", finish(start("P", LIVE,
                          "ea 0 = square 100 100 1\nhold read 2 600\nfail write 2 errno 5\n",
                          "open pwrite:0x300:4 pread:0x301 pread:0x301 pwrite:0x303:0x3c "
                          "pwrite:0x303:0xc3 close", "trace.txt")), 0);
    failed |= expect_output("P", "open fd=3\nwrite 1\nread 0xc8\nread 0x00\nwrite -1 errno=5\n"
                                 "write 1\nclose 0\n");
    /* A later process must find 0xc3: the failed write left nothing behind, and the last good one
       outlives the process that made it. */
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
    /* The first four codes select inputs 0 to 3 of a block in this order, so 4 selects input 0 and
       1 selects input 2. The rest, such as 3 with two select bits set, select none. */
    static const unsigned codes[] = {4, 8, 1, 2, 0, 3, 0x10, 0x80};
    char ops[4096] = "open", want[8192] = "open fd=3\n";
    /* o and w hold the current ends of the two strings, so each snprintf appends where the last
       one stopped. */
    size_t o = strlen(ops), w = strlen(want);
    for (unsigned block = 0; block < 2; block++)
        for (unsigned k = 0; k < sizeof codes / sizeof codes[0]; k++) {
            unsigned base = 0x300 + 0x10 * block;
            o += (size_t)snprintf(ops + o, sizeof ops - o, " seek:0x%x write:%u seek:0x%x read",
                                  base, codes[k], base + 1);
            /* The expected byte follows the board lines below: block 0 with k = 1 gives 0x11 (ea
               1), block 1 with k = 2 gives 0x22 (ea 6), and k from 4 up gives 0x99 (ea none). */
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
    /* S only opens and closes, to put its two inputs on the live board. The later processes bring
       no input lines of their own and still read 0x40 and 0x41. */
    int failed = expect_status("S", finish(start("S", LIVE, "ea 0 = 0x40\nea 1 = 0x41\n",
                                                 "open close", "trace.txt")), 0);
    /* A selects input 0 with code 4 and is then held just before its read. */
    pid_t reader = start("A", LIVE, "hold read 1 20000\n",
                         "wakeable open seek:0x300 write:4 seek:0x301 read close", "trace.txt");
    failed |= !wait_for_line("trace.txt", "A: hold read 1");
    /* B selects input 1 with code 8 and has ended before A is woken, so its select is surely the
       one in force when A reads 0x41. */
    failed |= expect_status("B", finish(start("B", LIVE, NULL, "open seek:0x300 write:8 close",
                                              "trace.txt")), 0);
    kill(reader, SIGUSR1);
    failed |= expect_status("A", finish(reader), 0);
    failed |= expect_output("A", "open fd=3\nseek 0x300\nwrite 1\nseek 0x301\nread 0x41\nclose 0\n");
    /* The same steps with nobody in between read 0x40, which shows that A's 0x41 came from B's
       select and not from the board's lines. */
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
    /* 6 is LOCK_EX|LOCK_NB, so a busy lock answers at once with errno 11 (EAGAIN). A waiting lock
       would stall the test, because A is woken only after B has finished. */
    const char *try_lock = "lockopen flock:6 lockclose";
    /* The usleep comes between lock and close, so A's hold falls while it owns the lock. */
    pid_t holder = start("A", LIVE, "hold pause 1 20000\n", "wakeable lockopen flock:6 usleep:1 lockclose",
                         "trace.txt");
    failed |= !wait_for_line("trace.txt", "A: hold pause 1");
    failed |= expect_status("B", finish(start("B", LIVE, NULL, try_lock, "trace.txt")), 0);
    kill(holder, SIGUSR1);
    failed |= expect_status("A", finish(holder), 0);
    /* C tries after A has closed its descriptor and must get the lock. */
    failed |= expect_status("C", finish(start("C", LIVE, NULL, try_lock, "trace.txt")), 0);
    /* D has no "wakeable" and no closing step, since it is meant to be killed while it holds the
       lock. */
    pid_t dying = start("D", LIVE, "hold pause 1 20000\n", "lockopen flock:6 usleep:1", "trace.txt");
    failed |= !wait_for_line("trace.txt", "D: hold pause 1");
    kill(dying, SIGKILL);
    /* D is waited for before E starts. By then the kernel has closed its descriptors and dropped
       the lock, so E cannot find it busy by bad timing. The status expected for a death by signal
       is 128 plus its number, here 137. */
    failed |= expect_status("D", finish(dying), 128 + SIGKILL);
    failed |= expect_status("E", finish(start("E", LIVE, NULL, try_lock, "trace.txt")), 0);
    failed |= expect_output("B", "lockopen fd=3\nflock -1 errno=11\nlockclose 0\n");
    failed |= expect_output("E", "lockopen fd=3\nflock 0\nlockclose 0\n");
    /* D's lines stop at its hold, with no unlock or close, yet E's lock succeeds. */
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
    /* The twelve lines of a flip are the lock's open and lock, four for the read access, four for
       the write access, then unlock and close. A change to flip or port_access in the child
       changes this number. */
    enum { LOOPS = 8, PORT = 0x303, START = 0x5a, LINES_PER_FLIP = 12 };
    fresh_board();
    /* The loops write to a trace of their own, so the lines of S and R do not enter the counts. */
    unlink("loops.txt");
    int failed = expect_status("S", finish(start("S", LIVE, "port 0x303 = 0x5a\n", "open close",
                                                 "trace.txt")), 0);
    pid_t pids[LOOPS];
    unsigned flips[LOOPS], expected = START;
    long total = 0;
    for (unsigned i = 0; i < LOOPS; i++) {
        char tag[8], ops[64];
        /* Even loops flip 250 times and end where they began. Odd loops flip 249 times and leave
           bits 1, 3, 5 and 7 changed, a mask of 0xaa, so the final byte is 0x5a ^ 0xaa = 0xf0. In
           all 1996 flips make 23952 lines. */
        flips[i] = 250 - (i & 1); /* 500 or 498 accesses; the odd ones end flipped */
        if (flips[i] & 1)
            expected ^= 1u << i;
        total += LINES_PER_FLIP * flips[i];
        snprintf(tag, sizeof tag, "L%u", i);
        snprintf(ops, sizeof ops, "flip:0x%x:%u:%u", PORT, i, flips[i]);
        pids[i] = start(tag, LIVE, NULL, ops, "loops.txt");
    }
    /* Waiting starts only after all eight are started, so that they compete for the lock. */
    for (unsigned i = 0; i < LOOPS; i++) {
        char tag[8];
        snprintf(tag, sizeof tag, "L%u", i);
        failed |= expect_status(tag, finish(pids[i]), 0);
    }
    char want[64];
    snprintf(want, sizeof want, "open fd=3\nseek 0x%x\nread 0x%02x\nclose 0\n", PORT, expected);
    /* R reads once every loop has ended; a lost write would show as a wrong bit in this byte. */
    failed |= expect_status("R", finish(start("R", LIVE, NULL, "open seek:0x303 read close",
                                              "trace.txt")), 0);
    failed |= expect_output("R", want);

    /* Static because a megabyte is a lot for the stack. The whole trace takes under 400000 bytes,
       and one byte is kept back for the terminator. If the file cannot be opened the text is empty
       and the line count below fails. */
    static char text[1 << 20];
    FILE *f = fopen("loops.txt", "r");
    size_t size = f ? fread(text, 1, sizeof text - 1, f) : 0;
    if (f)
        fclose(f);
    text[size] = '\0';
    long lines = 0, per_loop[LOOPS] = {0};
    /* Replays the trace as one sequence across all loops, starting from the byte S put in the
       port. */
    unsigned last = START;
    for (char *line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
        unsigned loop, value;
        char body[64];
        lines++;
        /* The range check must come before loop is used as an index into per_loop. */
        if (sscanf(line, "L%u: %63[^\n]", &loop, body) != 2 || loop >= LOOPS) {
            printf("  a line without a loop's tag: %s\n", line);
            failed = 1;
            break;
        }
        per_loop[loop]++;
        /* A read that agrees with the last write goes on to the tests below, where the "read "
           prefix accepts it. Reads of other ports are accepted there too, without a value check. */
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
    /* After an early break above this is reported as well, since the remaining lines were not
       counted. */
    if (lines != total) {
        printf("  the loops' trace has %ld lines, expected %ld\n", lines, total);
        failed = 1;
    }
    /* The total alone would miss a line credited to the wrong loop. */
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
    /* The trace is compared whole, so lines from an earlier scenario must be gone. */
    unlink("trace.txt");
    pid_t pid = start("run%p", 0, NULL, "open close", "trace.txt");
    int failed = expect_status("run%p", finish(pid), 0);
    char want[128];
    /* The number start returned to the parent is the one that must appear in the child's tag. */
    snprintf(want, sizeof want, "run%d: open O_RDWR\nrun%d: close\n", (int)pid, (int)pid);
    return failed | expect("trace.txt", slurp("trace.txt", NULL), want);
}

/* Each wave at fixed clock values gives the bytes its definition says. */
static int waveforms(void)
{
    /* The numbers of a wave are its swing, its centre and its period in seconds. The ramp "100 128
       2s" climbs from 28 to 228, so at 0.5 s, a quarter of the way, it reads 28 + 50 = 78. */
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
    /* A toggle is off for the first half of its period and on for the second. "eb 0 = toggle 2" is
       therefore off at 0.5 and on at 1.5, which with the constant bit of eb 1 turns 0x02 into
       0x03. eb 9 appears as bit 1 of port 0x314. */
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
        /* The fixed clock makes each row repeatable. %%S passes through snprintf as a literal %S
           for run_wrapper. */
        snprintf(args, sizeof args, "--board waves.txt --clock %s %%S child %s", rows[r].clock,
                 read_all_inputs());
        unsigned got[10] = {0};
        int status = run_wrapper("waves", args);
        int n = read_bytes("waves", got, 10);
        /* The count is checked too, because got starts as zeros and a short answer could otherwise
           pass for real readings of 0. */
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
    /* Inputs 0 and 1 share seed 7 and must agree, while input 2 has seed 8 and should mostly
       differ from them. All have spread 20 about 100. */
    write_file("noise.txt", "ea 0 = noise 7 20 100\nea 1 = noise 7 20 100\nea 2 = noise 8 20 100\n", 0644);
    int failed = 0, changes = 0, seeds_differ = 0;
    unsigned first = 0;
    for (int k = 0; k < 8; k++) {
        char args[2048];
        /* Both parts of the clock move with k, so k = 3 runs at 3.111 s. */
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
        /* Each later reading is compared with the one at k = 0, so at most 7 changes can be
           counted, against at most 8 differences between the seeds. */
        changes += k > 0 && got[0] != first;
        if (k == 0)
            first = got[0];
    }
    /* The bounds of 4 leave room for bytes that happen to be equal, yet still catch noise that
       ignores its clock or its seed. */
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
    /* The board has eight analogue inputs, so the 256 bytes are covered in 32 runs of eight. */
    for (unsigned first = 0; first < 256; first += 8) {
        char board[512];
        size_t b = 0;
        /* Byte 128 becomes 128 / 255 * 2.46 = 1.23482 V. One byte is about 0.00965 V, so rounding
           to five decimals stays far below half a step and cannot move the value to a neighbouring
           byte. */
        for (unsigned i = 0; i < 8; i++)
            b += (size_t)snprintf(board + b, sizeof board - b, "ea %u = %.5f V\n", i,
                                  (double)((long double)(first + i) / 255.0L * 2.46L));
        write_file("volts.txt", board, 0644);
        char args[2048];
        snprintf(args, sizeof args, "--board volts.txt %%S child %s", read_all_inputs());
        unsigned got[8] = {0};
        /* Only the eight analogue readings are wanted here. A failed run ends the test at once,
           with the wrapper's error output shown. */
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

/* count is taken from the table's size, so a scenario added to the table is run and counted
   without further changes. */
int run_live_scenarios(int *count)
{
    static const struct scenario scenarios[] = {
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
    };
    *count = (int)(sizeof scenarios / sizeof scenarios[0]);
    return run_scenarios(scenarios, sizeof scenarios / sizeof scenarios[0]);
}
