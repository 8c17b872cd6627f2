/* Self-test cases that pin documented behaviours one by one, each a table:
 * the board's two blocks apart, the board file's numbers at and one past their
 * limits, the state file's header at its offsets, the trace's names of open
 * flags and lock operations, a pause to an absolute time, and the one path of
 * the port device. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "selftest.h"

/* Each block answers with its own inputs and its own byte of no input; a port
 * line sets its own block, or its own port's eight digital inputs, alone. */
static int blocks_apart(void)
{
    /* Every input gets a value of its own, so a byte read from the wrong channel shows: the first
       digit names the block (1 for EA0-EA3, 2 for EA4-EA7) and the second the channel. */
    static const char inputs[] = "ea 0 = 0x10\nea 1 = 0x11\nea 2 = 0x12\nea 3 = 0x13\n"
                                 "ea 4 = 0x20\nea 5 = 0x21\nea 6 = 0x22\nea 7 = 0x23\n";
    /* The four lines are the lowest and highest of each port's eight. With a period of 2 s an
       input is off for the first second and on for the next, so at 1.5 s bits 0 and 7 are set and
       both ports read 0x81. */
    static const char toggles[] = "eb 0 = toggle 2\neb 7 = toggle 2\neb 8 = toggle 2\n"
                                  "eb 15 = toggle 2\n";
    /* The row's text is appended to the common lines, and a later line wins. In the second row the
       port line sets all of EA4-EA7 to 0x66, then "ea 5" after it puts 0x25 back on that one
       channel. In the third, 0x5a replaces port 0x304's toggling inputs while port 0x314 still
       reads 0x81. */
    static const struct {
        const char *board;
        /* The order must stay that of the reads in read_all_inputs, as read_bytes only collects
           the values in the order printed. */
        unsigned bytes[12]; /* EA0-EA7, ports 0x304 and 0x314, each block's byte of no input */
    } rows[] = {
        {"port 0x301 = 0x77\n", {0x77, 0x77, 0x77, 0x77, 0x20, 0x21, 0x22, 0x23, 0x81, 0x81, 0x77, 0}},
        {"port 0x311 = 0x66\nea 5 = 0x25\n",
         {0x10, 0x11, 0x12, 0x13, 0x66, 0x25, 0x66, 0x66, 0x81, 0x81, 0, 0x66}},
        {"port 0x304 = 0x5a\n", {0x10, 0x11, 0x12, 0x13, 0x20, 0x21, 0x22, 0x23, 0x5a, 0x81, 0, 0}},
        {"port 0x314 = 0xa5\n", {0x10, 0x11, 0x12, 0x13, 0x20, 0x21, 0x22, 0x23, 0x81, 0xa5, 0, 0}},
    };
    int failed = 0;
    for (size_t r = 0; r < sizeof rows / sizeof rows[0]; r++) {
        /* The doubled percent sign leaves %S in args, for run_wrapper to pass through expand. */
        char board[1024], args[2048];
        snprintf(board, sizeof board, "%s%s%s", inputs, toggles, rows[r].board);
        write_file("blocks.txt", board, 0644);
        /* At 1.5 s every toggling input that is left is on. */
        snprintf(args, sizeof args, "--board blocks.txt --clock 1.5 %%S child %s", read_all_inputs());
        /* Zeroed so that the report below prints defined values when the run failed or printed
           fewer than twelve bytes. */
        unsigned got[12] = {0};
        int status = run_wrapper("blocks", args);
        /* The order matters: the bytes are compared only after a run that ended with 0 and gave
           all twelve. */
        if (status != 0 || read_bytes("blocks", got, 12) != 12 ||
            memcmp(got, rows[r].bytes, sizeof got) != 0) {
            printf("  after %s  (status %d) read:", rows[r].board, status);
            for (int i = 0; i < 12; i++)
                printf(" 0x%02x", got[i]);
            printf("\n  expected:");
            for (int i = 0; i < 12; i++)
                printf(" 0x%02x", rows[r].bytes[i]);
            printf("\n");
            failed = 1;
        }
    }
    return failed;
}

/* Every number of the board file at its limit is taken, and one past it is
 * refused with the line's message. */
static int number_limits(void)
{
    /* One file holds all the accepted limits, so a single status of 0 covers them. Some limits are
       given in two spellings: 0xffff and 65535 for a port, 2.46 V and 2.460000V for the level 255.
       The occurrence number's limit, 4294967295, is the largest 32-bit value, and the hold's,
       86400000 ms, is 24 hours. */
    static const char at_limits[] =
        "ea 7 = 255\nea 0 = 2.46 V\nea 1 = 2.460000V\nea 2 = 0.000001 V\nsa 1 = 9 V\nsa 0 = 255\n"
        "eb 15 = on\nsb 15 = off\nport 0xffff = 0xff\nport 65535 = 255\nread 0xFFFF = 255\n"
        "fail read 4294967295 errno 4095\nhold read 1 86400000\n"
        "ea 3 = sine 255 0 0.000001\nea 4 = ramp 2.46V 0.000000001 9999999999.999999999\n"
        "ea 5 = noise 9999999999 0 255\neb 0 = toggle 0.000001\n";
    /* Each line breaks one limit by the smallest step, or has one decimal too many: 2.460001 V is
       out of range, while 1.0000001 V is in range but has seven decimals. The period's message
       also serves for ten decimals (1.0000000001) and for eleven whole digits (10000000000). */
    static const struct {
        const char *line, *message;
    } refused[] = {
        {"ea 8 = 1", "expected an analog input from 0 to 7"},
        {"ea 0 = 256", "expected 0 to 255, or volts from 0 to 2.46 V"},
        {"ea 0 = 2.460001 V", "expected 0 to 255, or volts from 0 to 2.46 V"},
        {"ea 0 = 1.0000001 V", "at most six decimals of volts"},
        {"sa 2 = 0", "expected an analog output, 0 or 1"},
        {"sa 0 = 256", "expected 0 to 255, or volts from 0 to 9 V"},
        {"sa 0 = 9.000001V", "expected 0 to 255, or volts from 0 to 9 V"},
        {"eb 16 = on", "expected a digital line from 0 to 15"},
        {"sb 16 = off", "expected a digital line from 0 to 15"},
        {"port 0x10000 = 1", "expected a port number from 0 to 0xffff"},
        {"port 65536 = 1", "expected a port number from 0 to 0xffff"},
        {"port 0xffff = 256", "expected a byte value from 0 to 0xff"},
        {"read 0x301 = 0x100", "expected a byte value from 0 to 0xff"},
        {"fail read 4294967296 errno 5", "expected the occurrence number, counted from 1"},
        {"fail read 1 errno 4096", "expected an error number from 1 to 4095 after 'errno'"},
        {"hold read 1 86400001", "expected the hold time in milliseconds"},
        {"ea 0 = sine 256 0 1", "a level is at most 255 (2.46 V)"},
        {"ea 0 = sine 2.460001V 0 1", "a level is at most 255 (2.46 V)"},
        {"ea 0 = sine 1 0.0000000001 1", "expected a level (bytes, or volts with V)"},
        {"ea 0 = sine 1 1 0.0000009", "expected the period in seconds, at least 0.000001"},
        {"ea 0 = sine 1 1 1.0000000001", "expected the period in seconds, at least 0.000001"},
        {"ea 0 = sine 1 1 10000000000", "expected the period in seconds, at least 0.000001"},
        {"eb 0 = toggle 0.0000009", "expected the period in seconds, at least 0.000001"},
        {"ea 0 = noise 10000000000 1 1", "expected the noise's seed, a whole number"},
    };
    /* kdrsim-board is taken from the library's own directory: the precision cuts the path before
       its last slash, so library must hold a path with a slash in it. */
    char board_tool[700], command[800];
    snprintf(board_tool, sizeof board_tool, "%.*s/kdrsim-board",
             (int)(strrchr(library, '/') - library), library);
    snprintf(command, sizeof command, "%s check board limits.txt", board_tool);
    /* With an empty list spawn_argv still removes LD_PRELOAD and the KDRSIM_ variables, so the
       tool runs without the library and without settings from the caller's environment. */
    static const char *const nothing[] = {NULL};
    write_file("limits.txt", at_limits, 0644);
    int failed = expect_status("limits", finish(spawn(command, "limits", nothing)), 0);
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; i++) {
        char line[200], want[400];
        snprintf(line, sizeof line, "%s\n", refused[i].line);
        write_file("limits.txt", line, 0644);
        /* The message quotes the offending line after the reason, and the whole of standard error
           must equal it, so a second message would fail the case too. */
        snprintf(want, sizeof want, "kdrsim: board file limits.txt, line 1: %s: %s\n",
                 refused[i].message, refused[i].line);
        int status = finish(spawn(command, "limits", nothing));
        const char *err = slurp("err-limits.txt", NULL);
        if (status != 2 || strcmp(err, want) != 0) {
            printf("  \"%s\": status %d, standard error:\n%s  expected status 2 and:\n%s",
                   refused[i].line, status, err, want);
            failed = 1;
        }
    }
    return failed;
}

/* ---- the state file, byte by byte at the documented offsets --------------- */

enum { BOARD_BYTES = 4096 + 65536, ANALOG_DRIVES = 56, DIGITAL_DRIVES = 376, DRIVE_BYTES = 40 };

static void put(unsigned char *bytes, size_t at, const void *value, size_t size)
{
    /* Copied bytewise, so a field may lie at any offset whatever its type's alignment; the value
       is stored in the byte order of the machine that runs the test. */
    memcpy(bytes + at, value, size);
}

/* A board as another build of this format writes it: started 2023-11-14 22:13:20
 * UTC, EA0 fixed at 0x42, EA1 a sine of 50 around 100 with a period of 2 s,
 * block 1's byte of no input 0x99, EB9 toggling every 0.8 s, port 0x303 0xa5. */
static void made_elsewhere(unsigned char *bytes)
{
    /* Fields not set below stay zero, and a drive of kind 0 is a fixed level, which is why EA0
       needs only its byte at offset 40. */
    memset(bytes, 0, BOARD_BYTES);
    /* The mark is 18 bytes with its newline and without a terminating zero; the newline is byte
       17, which state_header later changes. */
    memcpy(bytes, "KDRSIM LIVE BOARD\n", 18);
    uint32_t format = 1, size = BOARD_BYTES, sine = 1, toggle = 6;
    /* The start is kept in nanoseconds since 1970. */
    int64_t start = 1700000000LL * 1000000000LL;
    double amplitude = 50, offset = 100, period = 2, toggle_period = 0.8;
    put(bytes, 24, &format, 4);
    put(bytes, 28, &size, 4);
    put(bytes, 32, &start, 8);
    bytes[40] = 0x42;
    bytes[49] = 0x99;
    /* Drives are 40 bytes each, so EA1's begins at 56 + 40 = 96: its kind is at 96, amplitude at
       104, offset at 112 and period at 120. The eight analog drives end at 56 + 8 * 40 = 376, just
       where the digital ones begin. */
    size_t ea1 = ANALOG_DRIVES + DRIVE_BYTES;
    put(bytes, ea1, &sine, 4);
    put(bytes, ea1 + 8, &amplitude, 8);
    put(bytes, ea1 + 16, &offset, 8);
    put(bytes, ea1 + 24, &period, 8);
    /* EB9's drive begins at 376 + 9 * 40 = 736, and its period is at 760, the same place within
       the drive as for an analog input. */
    size_t eb9 = DIGITAL_DRIVES + 9 * DRIVE_BYTES;
    put(bytes, eb9, &toggle, 4);
    put(bytes, eb9 + 24, &toggle_period, 8);
    /* The port bytes follow the first 4096 bytes, indexed by port number. */
    bytes[4096 + 0x303] = 0xa5;
}

static void write_bytes(const char *path, const unsigned char *bytes, size_t size)
{
    FILE *f = fopen(path, "wb");
    /* fclose is checked too, as buffered bytes may fail to reach the file only then. A file that
       can't be written ends the whole self-test, since the cases after it would judge the wrong
       bytes. */
    if (!f || fwrite(bytes, 1, size, f) != size || fclose(f) != 0) {
        perror(path);
        exit(2);
    }
}

static int state_header(void)
{
    static unsigned char board[BOARD_BYTES], after[BOARD_BYTES];
    fresh_board();
    made_elsewhere(board);
    write_bytes("live.bin", board, sizeof board);
    int failed = expect_status("R", finish(start("R", LIVE, NULL, "open seek:0x303 read close",
                                                 "trace.txt")), 0);
    failed |= expect_output("R", "open fd=3\nseek 0x303\nread 0xa5\nclose 0\n");
    failed |= expect_status("show", run_wrapper("show", "--clock 0.5 --show --plain live.bin"), 0);
    static const char *const shown[] = {
        "board 2023-11-14T22:13:20Z 0.500\n", "\nea0 66 0.63671 fixed\n",
        "\nea1 150 1.44706 sine 0.48235 0.96471 2\n", "\neb9 1 - toggle 0.8\n",
        "\nsb0 1 - -\n", "\nsb1 0 - -\n", "\nsb7 1 - -\n", "\nsel1 0x00 - none 0x99\n"};
    const char *out = slurp("out-show.txt", NULL);
    for (size_t i = 0; i < sizeof shown / sizeof shown[0]; i++)
        if (!strstr(out, shown[i]) || (i == 0 && strncmp(out, shown[0], strlen(shown[0])))) {
            printf("  --show --plain of a board made elsewhere lacks %s", shown[i] + (i > 0));
            failed = 1;
        }

    /* One field changed at its offset: refused, and the file left as it is. */
    static const struct {
        size_t at;
        uint32_t value;
        const char *problem;
    } refused[] = {
        {17, ' ', "not a kdrsim board"},
        {24, 2, "a kdrsim board of another format"},
        {28, BOARD_BYTES + 1, "a kdrsim board of another format"},
        {ANALOG_DRIVES + 7 * DRIVE_BYTES, 6, "an analog input has an unknown drive"},
        {DIGITAL_DRIVES + 15 * DRIVE_BYTES, 5, "a digital input has an unknown drive"},
    };
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; i++) {
        made_elsewhere(board);
        if (refused[i].at == 17)
            board[17] = (unsigned char)refused[i].value;
        else
            put(board, refused[i].at, &refused[i].value, 4);
        write_bytes("live.bin", board, sizeof board);
        int status = finish(start("R", LIVE, NULL, "open close", "trace.txt"));
        char want[200];
        snprintf(want, sizeof want, "kdrsim: state file live.bin: %s; it is left as it is: remove it to start a new board\n",
                 refused[i].problem);
        const char *err = slurp("err-R.txt", NULL);
        if (status != 97 || strcmp(err, want) != 0 || !file_bytes("live.bin", after, sizeof after) ||
            memcmp(after, board, sizeof board) != 0) {
            printf("  a board with offset %zu changed: status %d, standard error:\n%s  expected 97 "
                   "and:\n%s", refused[i].at, status, err, want);
            failed = 1;
        }
    }
    return failed;
}

/* ---- the trace's names ---------------------------------------------------- */

/* Each open flag by its name, in the documented order; where two flags share
 * bits, the wider one alone, and a bit of it alone as a number. */
static int open_flag_names(void)
{
    /* O_SYNC contains O_DSYNC's bit and O_TMPFILE contains O_DIRECTORY's, so the wider name must
       be tried first; what is left of either without the shared bit has no name and shows as
       0x100000 or 0x400000. The access mode is one two-bit value, not flags, hence 3 as a number.
       O_LARGEFILE is written as 0100000 because the C library's macro is 0 on x86-64. */
    static const struct {
        unsigned flags;
        const char *text;
    } rows[] = {
        {O_RDONLY, "O_RDONLY"}, {O_WRONLY, "O_WRONLY"}, {O_RDWR, "O_RDWR"}, {3, "0x3"},
        {O_RDWR | O_CREAT, "O_RDWR|O_CREAT"}, {O_RDWR | O_EXCL, "O_RDWR|O_EXCL"},
        {O_RDWR | O_NOCTTY, "O_RDWR|O_NOCTTY"}, {O_RDWR | O_TRUNC, "O_RDWR|O_TRUNC"},
        {O_RDWR | O_APPEND, "O_RDWR|O_APPEND"}, {O_RDWR | O_NONBLOCK, "O_RDWR|O_NONBLOCK"},
        {O_RDWR | O_DSYNC, "O_RDWR|O_DSYNC"}, {O_RDWR | O_SYNC, "O_RDWR|O_SYNC"},
        {O_RDWR | (O_SYNC & ~O_DSYNC), "O_RDWR|0x100000"}, {O_RDWR | O_ASYNC, "O_RDWR|O_ASYNC"},
        {O_RDWR | O_DIRECT, "O_RDWR|O_DIRECT"}, {O_RDWR | 0100000, "O_RDWR|O_LARGEFILE"},
        {O_RDWR | O_DIRECTORY, "O_RDWR|O_DIRECTORY"}, {O_RDWR | O_NOFOLLOW, "O_RDWR|O_NOFOLLOW"},
        {O_RDWR | O_NOATIME, "O_RDWR|O_NOATIME"}, {O_RDWR | O_CLOEXEC, "O_RDWR|O_CLOEXEC"},
        {O_RDWR | O_PATH, "O_RDWR|O_PATH"}, {O_RDWR | O_TMPFILE, "O_RDWR|O_TMPFILE"},
        {O_RDWR | (O_TMPFILE & ~O_DIRECTORY), "O_RDWR|0x400000"},
        {O_RDWR | O_CREAT | O_SYNC | O_CLOEXEC | O_TMPFILE, "O_RDWR|O_CREAT|O_SYNC|O_CLOEXEC|O_TMPFILE"},
        {O_WRONLY | O_DSYNC | O_DIRECTORY | 0x40000000, "O_WRONLY|O_DSYNC|O_DIRECTORY|0x40000000"},
        {O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_APPEND | O_NONBLOCK | O_SYNC | O_ASYNC |
             O_DIRECT | 0100000 | O_NOFOLLOW | O_NOATIME | O_CLOEXEC | O_PATH | O_TMPFILE,
         "O_RDWR|O_CREAT|O_EXCL|O_NOCTTY|O_TRUNC|O_APPEND|O_NONBLOCK|O_SYNC|O_ASYNC|O_DIRECT|"
         "O_LARGEFILE|O_NOFOLLOW|O_NOATIME|O_CLOEXEC|O_PATH|O_TMPFILE"},
    };
    /* All rows run in one child, so its command must stay within what spawn holds: 255 words and
       4095 characters. Each row adds two words. */
    char ops[4096] = "", want[4096] = "";
    for (size_t r = 0; r < sizeof rows / sizeof rows[0]; r++) {
        snprintf(ops + strlen(ops), sizeof ops - strlen(ops), " open:0x%x close", rows[r].flags);
        snprintf(want + strlen(want), sizeof want - strlen(want), "open %s\nclose\n", rows[r].text);
    }
    /* expect compares the whole trace, so lines left by an earlier case must go first. */
    unlink("trace.txt");
    int failed = expect_status("flags", finish(start("flags", 0, NULL, ops, "trace.txt")), 0);
    char tagged[8192] = "";
    /* Puts the child's tag before each line, as in "flags: close". The length counts the newline,
       and the loop relies on want ending with one. */
    for (const char *line = want; *line; line = strchr(line, '\n') + 1)
        snprintf(tagged + strlen(tagged), sizeof tagged - strlen(tagged), "flags: %.*s",
                 (int)(strchr(line, '\n') - line + 1), line);
    return failed | expect("trace.txt", slurp("trace.txt", NULL), tagged);
}

/* Each lock operation by its name, the refused ones too. */
static int lock_names(void)
{
    unlink("trace.txt");
    /* The numbers are flock's: 1 shared, 2 exclusive, 8 unlock, and 4 added for no waiting, so 5
       is LOCK_SH|LOCK_NB and 12 is LOCK_UN|LOCK_NB. 0, 3 and 0x20 are no valid operation; the
       child goes on after them and still ends with 0. */
    int failed = expect_status(
        "lock", finish(start("lock", 0, NULL,
                             "lockopen flock:1 flock:2 flock:8 flock:5 flock:12 flock:0 flock:3 "
                             "flock:0x20 flock:6 lockclose", "trace.txt")), 0);
    /* Errno 22 is EINVAL. A refused operation keeps its names where its bits have them (3 is
       LOCK_SH|LOCK_EX) and is a number otherwise. */
    return failed | expect("trace.txt", slurp("trace.txt", NULL),
                           "lock: open O_RDONLY|O_CLOEXEC\nlock: lock LOCK_SH\nlock: lock LOCK_EX\n"
                           "lock: lock LOCK_UN\nlock: lock LOCK_SH|LOCK_NB\n"
                           "lock: lock LOCK_UN|LOCK_NB\nlock: lock 0x0 FAIL errno=22\n"
                           "lock: lock LOCK_SH|LOCK_EX FAIL errno=22\nlock: lock 0x20 FAIL errno=22\n"
                           "lock: lock LOCK_EX|LOCK_NB\nlock: unlock\nlock: close\n");
}

/* A pause to an absolute time shows what is left of it at the call. */
static int absolute_pause(void)
{
    unlink("trace.txt");
    int failed = expect_status("pause", finish(start("pause", 0, NULL,
                                                     "clock clockabs:250000000 since:240 "
                                                     "clockabs:0", "trace.txt")), 0);
    failed |= expect_output("pause", "since ok\n");
    /* Both start values lie outside what is accepted below. */
    unsigned long first = 0, second = 1;
    /* Some time passes before the pause is called, so slightly less than 250000us is left; up to
       20 ms of delay is allowed. The second target has already passed, which must give 0 and not a
       wrapped, huge number. */
    if (sscanf(slurp("trace.txt", NULL), "pause: pause %luus\npause: pause %luus\n", &first,
               &second) != 2 || first > 250000 || first < 230000 || second != 0) {
        printf("  trace:\n%s  expected a pause of nearly 250000us, then of 0us\n",
               slurp("trace.txt", NULL));
        failed = 1;
    }
    return failed;
}

/* Only "/dev/port" itself is the board; its neighbours go to the C library. */
static int device_path(void)
{
    unlink("trace.txt");
    /* The neighbours differ by a letter more, a letter less, a further component or a doubled
       slash. A path that is not opened is reported on standard output and does not change the
       child's status. */
    int failed = expect_status("path", finish(start("path", 0, NULL,
                                                    "pathopen:/dev/ports pathopen:/dev/port/x "
                                                    "pathopen:/dev/portx pathopen:/dev/por "
                                                    "pathopen:/dev//port pathopen:/dev/port",
                                                    "trace.txt")), 0);
    failed |= expect_output("path", "/dev/ports not opened\n/dev/port/x not opened\n"
                                    "/dev/portx not opened\n/dev/por not opened\n"
                                    "/dev//port not opened\n/dev/port opened\n");
    /* One open and one close in the whole trace show that the five other paths left no line in it. */
    return failed | expect("trace.txt", slurp("trace.txt", NULL),
                           "path: open O_RDWR\npath: close\n");
}

/* Stores the number of cases in COUNT and returns the number that failed. run_scenarios adds up
   what the cases return, so each must return 0 or 1, however many of its checks fail. */
int run_pinned_cases(int *count)
{
    static const struct scenario scenarios[] = {
        {"each block answers with its own inputs and byte of no input; a port line sets its "
         "own block or its own eight digital inputs", blocks_apart},
        {"the board file's numbers: taken at each limit, refused one past it", number_limits},
        {"a state file made elsewhere: its header and drives at the documented offsets",
         state_header},
        {"the trace names every open flag, also where two share bits", open_flag_names},
        {"the trace names every lock operation", lock_names},
        {"a pause to an absolute time is traced with the length it has", absolute_pause},
        {"only the exact path /dev/port is the board", device_path},
    };
    *count = (int)(sizeof scenarios / sizeof scenarios[0]);
    return run_scenarios(scenarios, sizeof scenarios / sizeof scenarios[0]);
}
