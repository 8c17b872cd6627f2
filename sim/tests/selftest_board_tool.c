/* Self-test cases of what kdrsim asks of a board without running a command:
 * --show after known runs, and --set on a live board while programs run. */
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
        "ea0        124  1.19624  fixed\n"
        "ea1          0  0.00000  fixed\n"
        "ea2          0  0.00000  fixed\n"
        "ea3        179  1.72682  sine, amplitude 0.50000 V, offset 1.23000 V, period 2 s\n"
        "ea4          0  0.00000  fixed\n"
        "ea5        255  2.46000  fixed\n"
        "ea6          0  0.00000  fixed\n"
        "ea7          0  0.00000  fixed\n"
        "sa0        128  4.51765\n"
        "sa1        128  4.51765\n"
        "eb0        off           fixed\neb1        off           fixed\n"
        "eb2         on           fixed\neb3        off           fixed\n"
        "eb4        off           fixed\neb5        off           fixed\n"
        "eb6        off           fixed\neb7        off           fixed\n"
        "eb8        off           fixed\neb9        off           fixed\n"
        "eb10       off           fixed\neb11       off           fixed\n"
        "eb12        on           toggle, period 1 s\neb13       off           fixed\n"
        "eb14       off           fixed\neb15       off           fixed\n"
        "sb0         on\nsb1        off\nsb2        off\nsb3        off\n"
        "sb4        off\nsb5        off\nsb6        off\nsb7        off\n"
        "sb8         on\nsb9        off\nsb10       off\nsb11       off\n"
        "sb12       off\nsb13       off\nsb14       off\nsb15        on\n"
        "sel0      0x40           chooses no input: the data port reads 0x99\n"
        "sel1      0x02           chooses ea7\n";
    static const char plain[] =
        "ea0 124 1.19624 fixed\nea1 0 0.00000 fixed\nea2 0 0.00000 fixed\n"
        "ea3 179 1.72682 sine 0.50000 1.23000 2\nea4 0 0.00000 fixed\nea5 255 2.46000 fixed\n"
        "ea6 0 0.00000 fixed\nea7 0 0.00000 fixed\n"
        "sa0 128 4.51765 -\nsa1 128 4.51765 -\n"
        "eb0 0 - fixed\neb1 0 - fixed\neb2 1 - fixed\neb3 0 - fixed\neb4 0 - fixed\n"
        "eb5 0 - fixed\neb6 0 - fixed\neb7 0 - fixed\neb8 0 - fixed\neb9 0 - fixed\n"
        "eb10 0 - fixed\neb11 0 - fixed\neb12 1 - toggle 1\neb13 0 - fixed\neb14 0 - fixed\n"
        "eb15 0 - fixed\n"
        "sb0 1 - -\nsb1 0 - -\nsb2 0 - -\nsb3 0 - -\nsb4 0 - -\nsb5 0 - -\nsb6 0 - -\n"
        "sb7 0 - -\nsb8 1 - -\nsb9 0 - -\nsb10 0 - -\nsb11 0 - -\nsb12 0 - -\nsb13 0 - -\n"
        "sb14 0 - -\nsb15 1 - -\n"
        "sel0 0x40 - none 0x99\nsel1 0x02 - ea7\n";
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
    /* The lines go in as an argument vector and not as a command in words, because a line such as
       "ea 0 = 0x42" has spaces and must arrive as one argument. */
    char *argv[32] = {(char *)wrapper, "--set", (char *)file};
    int argc = 3;
    /* Three entries are taken and the last of the 32 is kept for the closing NULL, so at most 28
       lines fit; further ones are dropped without a message. The longest list here has 14. */
    for (; *lines && argc < 31; lines++)
        argv[argc++] = (char *)*lines;
    argv[argc] = NULL;
    static const char *const nothing[] = {NULL};
    return spawn_argv(argv, tag, nothing);
}

/* STATE_BYTES is how much of a state file the cases compare, 69632 bytes. START_OFFSET is where
   the 8 bytes of the board's start lie, which differ between two boards made at different moments. */
enum { STATE_BYTES = 4096 + 65536, START_OFFSET = 32 };

/* A run on the live board sees the lines set between two of its accesses; the
 * lines set the board as a new board's file would; a bad line changes nothing. */
static int set_live_board(void)
{
    fresh_board();
    /* This run is finished before the reader starts, so live.bin already exists with EA0 at 7 when
       the reader opens it. */
    int failed = expect_status("S", finish(start("S", LIVE, "ea 0 = 7\n", "open close",
                                                 "trace.txt")), 0);
    /* The hold line is given to the reader because it belongs to a run, not to the board. It stops
       the reader at its second read, between the two values under test. */
    pid_t reader = start("R", LIVE, "hold read 2 20000\n",
                         "wakeable open seek:0x300 write:4 seek:0x301 read seek:0x301 read close",
                         "trace.txt");
    /* The trace line proves that the first read is done and the second is waiting. Setting the
       value earlier could make the first read return 0x42 as well. */
    failed |= !wait_for_line("trace.txt", "R: hold read 2");
    static const char *const change[] = {"ea 0 = 0x42", NULL};
    failed |= expect_status("set", finish(start_set("set", "live.bin", change)), 0);
    /* The signal goes out after --set has ended. Sent sooner, it could let the second read through
       while EA0 is still 7. */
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
    /* The list is joined with newlines into a board file's text, so both boards are made from the
       same lines, including the empty one and the one with a comment at its end. */
    char board[1024] = "";
    for (const char *const *line = lines; *line; line++)
        snprintf(board + strlen(board), sizeof board - strlen(board), "%s\n", *line);
    /* Static, as each takes 68 KB. The second also serves further down as the reference for the
       refused lines. */
    static unsigned char set[STATE_BYTES], made[STATE_BYTES];
    fresh_board();
    failed |= expect_status("S", finish(start("S", LIVE, NULL, "open close", "trace.txt")), 0);
    failed |= expect_status("set", finish(start_set("set", "live.bin", lines)), 0);
    /* Read now, because the next call to fresh_board removes the file. */
    int read_set = file_bytes("live.bin", set, sizeof set);
    fresh_board();
    failed |= expect_status("S", finish(start("S", LIVE, board, "open close", "trace.txt")), 0);
    /* Two ranges are compared, bytes 0 to 31 and from byte 40 to the end, leaving out the 8 bytes
       of the start. A file shorter than STATE_BYTES counts as a difference. */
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
        /* The message is compared as a prefix, since some entries above leave out its end, and the
           first newline must also be the last, so that one line is printed. The board is compared
           whole, start included, because it is still the one read into made. */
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
    /* Close-on-exec matters here. An OFD lock belongs to the open file description, which the
       spawned process would otherwise share, and the lock would then outlast the close below. */
    int fd = open("live.bin", O_RDWR | O_CLOEXEC);
    /* A write lock on the first byte. The fields not named are zero, as F_OFD_SETLK requires of
       l_pid. */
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
    /* With WNOHANG, 0 means that the process is still running after the 0.3 s pause, which is what
       waiting for the lock looks like from here. */
    if (waitpid(set, NULL, WNOHANG) != 0) {
        printf("  --set did not wait for the access in progress: %s", slurp("err-set.txt", NULL));
        failed = 1;
    }
    /* Closing the descriptor releases the lock. It has to come before finish, or this process
       would wait for --set while --set waits for the lock. */
    close(fd);
    failed |= expect_status("set", finish(set), 0);
    failed |= expect_status("R", finish(start("R", LIVE, NULL, "open seek:0x313 read close",
                                              "trace.txt")), 0);
    /* 0x44 is bits 2 and 6 of the port for SB8 to SB15: SB10, set just now, and SB14, left on by
       the case before. It shows that --set went through after the wait and kept the rest of the
       board. */
    return failed | expect_output("R", "open fd=3\nseek 0x313\nread 0x44\nclose 0\n");
}

int run_board_tool_scenarios(int *count)
{
    /* The order counts: the last case makes no board of its own but uses the live.bin that
       set_live_board leaves behind, and expects its SB14 to be on. */
    static const struct scenario scenarios[] = {
        {"--show and --show --plain after known runs", show_after_runs},
        {"--set: the board's lines between two accesses of a run, as a new board has them, "
         "all or none", set_live_board},
        {"--set waits for an access in progress", set_waits_for_access},
    };
    *count = (int)(sizeof scenarios / sizeof scenarios[0]);
    return run_scenarios(scenarios, sizeof scenarios / sizeof scenarios[0]);
}
