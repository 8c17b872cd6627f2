/*
 * kdrsim-board: what kdrsim asks of a board without running a command.
 *
 *   kdrsim-board show FILE [plain]   print the live or saved board in FILE
 *   kdrsim-board check [board FILE] [state FILE] [trace FILE]
 *       the files a run will use, opened and read as the run opens them, so
 *       that a bad one stops kdrsim before the command starts (a missing state
 *       or trace file is created, empty, as the run would create it)
 *   kdrsim-board set FILE LINE...    apply the board's own lines to the board in
 *                                    FILE, all or none, between two accesses
 *
 * Run by root on files in folders that others can write, it first takes for
 * itself what kdrsim-confine takes from the command: no new privileges, and
 * CAP_SYS_RAWIO out of every set, so that no file put in a board file's place
 * can open the port device.
 *
 * A problem is one line on standard error, status 2. KDRSIM_CLOCK fixes the
 * time at which the moving inputs are shown, as it does for a run.
 */
#include "sim.h" /* first: it sets the C library's feature macros */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "confine.h"

static struct board board;
static struct run_script script;

/* A consistent copy of the board in the state file, when it holds one (0 for
 * an empty file): the reading waits for an access in progress to end. With
 * LOCKED, the board stays locked against every access until the descriptor
 * put there is closed. */
static int read_state(const char *path, int how, int *locked)
{
    int fd = open_state_file(path, how);
    lock_state_file(fd, path, locked ? F_WRLCK : F_RDLCK);
    int fresh = state_file_is_new(fd, path);
    if (!fresh && pread(fd, &board, sizeof board, 0) != (ssize_t)sizeof board)
        die("state file %s cannot be read: %s", path, strerror(errno));
    const char *problem = fresh ? NULL : board_check(&board);
    if (problem)
        refuse_state_file(path, problem);
    if (locked)
        *locked = fd;
    else
        close(fd);
    return !fresh;
}

static void no_board_yet(const char *path)
{
    die("state file %s holds no board yet: a run given it makes the board", path);
}

/* The lines as they would set a new board, onto the live one: every line is
 * read before anything changes, and the board is written back while no access
 * can run. */
static void set_lines(const char *path, int count, char **lines)
{
    int fd;
    if (!read_state(path, STATE_WRITE, &fd))
        no_board_yet(path);
    for (int i = 0; i < count; i++) {
        size_t len = strlen(lines[i]);
        const char *problem = board_line(lines[i], len, &board, NULL);
        if (problem)
            die("--set %s, line %d: %s: %.*s", path, i + 1, problem, (int)(len > 200 ? 200 : len),
                lines[i]);
    }
    if (pwrite(fd, &board, sizeof board, 0) != (ssize_t)sizeof board)
        die("cannot write state file %s: %s", path, strerror(errno));
    close(fd); /* ends the lock */
}

/* The drivers' readings: raw / 255 x 2.46 V in, raw x 9 V / 255 out. */
static double input_volts(double raw)
{
    return (double)((long double)raw / 255.0L * (long double)INPUT_FULL_VOLTS);
}

static double output_volts(unsigned raw)
{
    return (double)((long double)raw * (long double)OUTPUT_FULL_VOLTS / 255.0L);
}

struct row {
    char name[8], value[8], volts[16], drive[160];
};

static void print_row(const struct row *r, int plain)
{
    char line[256];
    int n;
    if (plain)
        n = snprintf(line, sizeof line, "%s %s %s %s", r->name, r->value,
                     r->volts[0] ? r->volts : "-", r->drive[0] ? r->drive : "-");
    else
        n = snprintf(line, sizeof line, "%-7s  %5s  %-7s  %s", r->name, r->value, r->volts,
                     r->drive);
    while (n > 0 && line[n - 1] == ' ')
        n--;
    printf("%.*s\n", n, line);
}

static void describe_analog_drive(const struct drive *d, int plain, char *out, size_t cap)
{
    const char *kind = drive_names[d->kind];
    if (d->kind == DRIVE_FIXED)
        snprintf(out, cap, "%s", kind);
    else if (plain && d->kind == DRIVE_NOISE)
        snprintf(out, cap, "%s %llu %.5f %.5f", kind, (unsigned long long)d->seed,
                 input_volts(d->amplitude), input_volts(d->offset));
    else if (plain)
        snprintf(out, cap, "%s %.5f %.5f %g", kind, input_volts(d->amplitude),
                 input_volts(d->offset), d->period);
    else if (d->kind == DRIVE_NOISE)
        snprintf(out, cap, "%s, seed %llu, amplitude %.5f V, offset %.5f V", kind,
                 (unsigned long long)d->seed, input_volts(d->amplitude), input_volts(d->offset));
    else
        snprintf(out, cap, "%s, amplitude %.5f V, offset %.5f V, period %g s", kind,
                 input_volts(d->amplitude), input_volts(d->offset), d->period);
}

static void show(const char *path, int plain)
{
    if (!read_state(path, STATE_READ, NULL))
        no_board_yet(path);
    struct board_clock clock = {0, 0};
    const char *fixed = getenv("KDRSIM_CLOCK");
    if (fixed && *fixed) {
        clock.fixed = 1;
        if (!parse_decimal(fixed, strlen(fixed), &clock.seconds))
            die("KDRSIM_CLOCK %.40s is not a number of seconds", fixed);
    }
    double seconds = board_seconds(&board, &clock);
    time_t start = (time_t)(board.h.start_ns / 1000000000LL);
    char started[40];
    /* One word in the plain form, so that every field of every line is one word. */
    strftime(started, sizeof started, plain ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S UTC",
             gmtime(&start));
    if (plain)
        printf("board %s %.3f\n", started, seconds);
    else
        printf("kdrsim board %s: started %s, shown %.3f s after\n"
               "channel  value  volts    driven by\n", path, started, seconds);

    struct row r;
    for (unsigned i = 0; i < ANALOG_INPUTS; i++) {
        unsigned char raw = analog_value(&board, i, &clock);
        snprintf(r.name, sizeof r.name, "ea%u", i);
        snprintf(r.value, sizeof r.value, "%u", raw);
        snprintf(r.volts, sizeof r.volts, "%.5f", input_volts(raw));
        describe_analog_drive(&board.h.analog_drive[i], plain, r.drive, sizeof r.drive);
        print_row(&r, plain);
    }
    for (unsigned i = 0; i < ANALOG_OUTPUTS; i++) {
        unsigned raw = board.ports[BLOCK_BASE(i) + ANALOG_OUT_PORT];
        snprintf(r.name, sizeof r.name, "sa%u", i);
        snprintf(r.value, sizeof r.value, "%u", raw);
        snprintf(r.volts, sizeof r.volts, "%.5f", output_volts(raw));
        r.drive[0] = '\0';
        print_row(&r, plain);
    }
    for (unsigned output = 0; output < 2; output++)
        for (unsigned i = 0; i < DIGITAL_LINES; i++) {
            unsigned port = BLOCK_BASE(i / 8) + (output ? DIGITAL_OUT_PORT : DIGITAL_IN_PORT);
            unsigned char byte = output ? board.ports[port] : board_read(&board, port, &clock);
            int on = (byte >> (i % 8)) & 1;
            snprintf(r.name, sizeof r.name, "%s%u", output ? "sb" : "eb", i);
            snprintf(r.value, sizeof r.value, "%s", plain ? (on ? "1" : "0") : (on ? "on" : "off"));
            r.volts[0] = r.drive[0] = '\0';
            const struct drive *d = &board.h.digital_drive[i];
            if (!output && d->kind == DRIVE_TOGGLE)
                snprintf(r.drive, sizeof r.drive, plain ? "toggle %g" : "toggle, period %g s",
                         d->period);
            else if (!output)
                snprintf(r.drive, sizeof r.drive, "fixed");
            print_row(&r, plain);
        }
    for (unsigned block = 0; block < 2; block++) {
        unsigned char code = board.ports[BLOCK_BASE(block) + SELECT_PORT];
        int input = select_input(code);
        snprintf(r.name, sizeof r.name, "sel%u", block);
        snprintf(r.value, sizeof r.value, "0x%02x", code);
        r.volts[0] = '\0';
        if (input >= 0)
            snprintf(r.drive, sizeof r.drive, plain ? "ea%u" : "chooses ea%u",
                     block * 4 + (unsigned)input);
        else
            snprintf(r.drive, sizeof r.drive,
                     plain ? "none 0x%02x" : "chooses no input: the data port reads 0x%02x",
                     board.h.unselected[block]);
        print_row(&r, plain);
    }
}

/* check's arguments: pairs of a kind (board, state, trace) and a file. */
static int check(int count, char **words)
{
    if (count % 2 != 0)
        return 0;
    for (int i = 0; i < count; i += 2)
        if (strcmp(words[i], "board") && strcmp(words[i], "state") && strcmp(words[i], "trace"))
            return 0;
    for (int i = 0; i < count; i += 2) {
        const char *file = words[i + 1];
        if (!strcmp(words[i], "board")) {
            board_init(&board, 0);
            load_board_file(file, &board, &script);
        } else if (!strcmp(words[i], "state")) {
            read_state(file, STATE_CREATE, NULL);
        } else {
            check_trace_file(file);
        }
    }
    return 1;
}

int main(int argc, char **argv)
{
    die_status = 2;
    const char *step = confine_port_right();
    if (step)
        die("cannot %s (%s); no file is read", step, strerror(errno));
    if (argc >= 3 && !strcmp(argv[1], "show") && (argc == 3 || (argc == 4 && !strcmp(argv[3], "plain")))) {
        show(argv[2], argc == 4);
        return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 2;
    }
    if (argc >= 4 && !strcmp(argv[1], "set")) {
        set_lines(argv[2], argc - 3, argv + 3);
        return 0;
    }
    if (argc >= 2 && !strcmp(argv[1], "check") && check(argc - 2, argv + 2))
        return 0;
    fprintf(stderr, "usage: kdrsim-board show FILE [plain] | check [board FILE] [state FILE] "
                    "[trace FILE] | set FILE LINE...\n");
    return 2;
}
