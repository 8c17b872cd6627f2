/* Self-test cases of a state file that another process holds, or that holds
 * numbers no board file can set: every wait on its lock ends after 2 s, and
 * such numbers are refused before anything computes with them. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "selftest.h"

#define BOARD_BYTES (4096 + 65536)
#define PORT_RIGHT (1ULL << 17) /* CAP_SYS_RAWIO */

static double now_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

/* The board's bytes in PATH, or zeros where the file is short (a static buffer). */
static const char *board_bytes(const char *path)
{
    static char bytes[BOARD_BYTES];
    memset(bytes, 0, sizeof bytes);
    FILE *f = fopen(path, "rb");
    if (f) {
        if (fread(bytes, 1, sizeof bytes, f) != sizeof bytes)
            bytes[0] = '\0';
        fclose(f);
    }
    return bytes;
}

static void write_board_bytes(const char *path, const char *bytes)
{
    FILE *f = fopen(path, "wb");
    if (!f || fwrite(bytes, 1, BOARD_BYTES, f) != BOARD_BYTES || fclose(f) != 0) {
        perror(path);
        exit(2);
    }
}

/* A live board in PATH, made by a run of the library from BOARD. */
static int make_board(const char *path, const char *board)
{
    unlink(path);
    write_file("board-state.txt", board, 0644);
    char state[300], preload[4200];
    snprintf(state, sizeof state, "KDRSIM_STATE=%s", path);
    snprintf(preload, sizeof preload, "LD_PRELOAD=%s", library);
    const char *const env[] = {preload, state, "KDRSIM_BOARD=board-state.txt", NULL};
    int status = finish(spawn(expand("%S child open close"), "make", env));
    if (status != 0)
        printf("  the board in %s was not made (status %d): %s", path, status,
               slurp("err-make.txt", NULL));
    return status == 0;
}

/* A process that holds a lock of TYPE on the state file's first byte until killed. */
static pid_t hold_lock(const char *path, short type)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path, type == F_WRLCK ? O_RDWR : O_RDONLY);
        struct flock region = {.l_type = type, .l_whence = SEEK_SET, .l_start = 0, .l_len = 1};
        if (fd < 0 || fcntl(fd, F_OFD_SETLK, &region) != 0)
            _exit(1);
        if (write(ready[1], "r", 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char answer;
    int held = read(ready[0], &answer, 1) == 1;
    close(ready[0]);
    if (!held) {
        printf("  no lock could be taken on %s\n", path);
        waitpid(pid, NULL, 0);
        return -1;
    }
    return pid;
}

/* What a run that met the held lock must show: it ended after the bound, with
 * STATUS and the message, within a deadline that a wait with no bound misses. */
struct waiter {
    const char *tag;
    const char *command; /* % as in expand */
    int status;
    pid_t pid;
    double ended;
};

static int wait_all(struct waiter *w, int count, double started)
{
    int failed = 0, left = count;
    while (left > 0 && now_s() - started < 10) {
        for (int i = 0; i < count; i++) {
            int wstatus;
            if (w[i].pid > 0 && waitpid(w[i].pid, &wstatus, WNOHANG) == w[i].pid) {
                w[i].ended = now_s() - started;
                int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
                char err_file[64];
                snprintf(err_file, sizeof err_file, "err-%s.txt", w[i].tag);
                const char *err = slurp(err_file, NULL);
                if (status != w[i].status || w[i].ended < 1.9 ||
                    !strstr(err, "another process has held its lock for 2 s; end that process, "
                                 "or remove the file to start a new board\n")) {
                    printf("  %s: status %d after %.2f s, expected %d after 2 s; standard "
                           "error:\n%s", w[i].tag, status, w[i].ended, w[i].status, err);
                    failed = 1;
                }
                w[i].pid = 0;
                left--;
            }
        }
        struct timespec pause = {0, 20000000};
        nanosleep(&pause, NULL);
    }
    for (int i = 0; i < count; i++)
        if (w[i].pid > 0) {
            printf("  %s: still waiting for the lock after 10 s\n", w[i].tag);
            kill(w[i].pid, SIGKILL);
            waitpid(w[i].pid, NULL, 0);
            failed = 1;
        }
    return failed;
}

/* While kdrsim-board waits for the lock: it runs with no-new-privileges and,
 * run by root, without CAP_SYS_RAWIO, as the command under kdrsim does. */
static int confined(pid_t pid)
{
    char path[64], *line;
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    const char *status = slurp(path, NULL);
    if (!strstr(status, "Name:\tkdrsim-board\n")) {
        printf("  process %d is not kdrsim-board:\n%s", (int)pid, status);
        return 0;
    }
    int ok = strstr(status, "\nNoNewPrivs:\t1\n") != NULL;
    if (geteuid() == 0)
        for (const char *set = "CapPrm:\0CapEff:\0CapBnd:\0"; *set; set += strlen(set) + 1)
            if ((line = strstr(status, set)) && strtoull(line + strlen(set), NULL, 16) & PORT_RIGHT)
                ok = 0;
    if (!ok)
        printf("  kdrsim-board is not confined:\n%s", status);
    return ok;
}

static int held_lock(void)
{
    if (!make_board("held.bin", "sb 0 = on\n"))
        return 1;
    int failed = 0;
    char preload[4200];
    snprintf(preload, sizeof preload, "LD_PRELOAD=%s", library);
    const char *const run_env[] = {preload, "KDRSIM_STATE=held.bin", NULL};
    const char *const plain_env[] = {NULL};

    /* A writer's lock: a run, the wrapper's check and --show each give up. */
    pid_t holder = hold_lock("held.bin", F_WRLCK);
    if (holder < 0)
        return 1;
    struct waiter writer_held[] = {
        {"run", "%S child open seek:0x303 write:0 close", 97, 0, 0},
        {"check", "%W --state held.bin /bin/true", 2, 0, 0},
        {"show", "%W --show held.bin", 2, 0, 0},
    };
    double started = now_s();
    for (int i = 0; i < 3; i++) {
        char command[4096];
        snprintf(command, sizeof command, "%s", expand(writer_held[i].command));
        writer_held[i].pid = spawn(command, writer_held[i].tag, i == 0 ? run_env : plain_env);
    }
    struct timespec settle = {0, 500000000};
    nanosleep(&settle, NULL);
    if (!confined(writer_held[2].pid))
        failed = 1;
    failed |= wait_all(writer_held, 3, started);
    kill(holder, SIGKILL);
    waitpid(holder, NULL, 0);

    /* A reader's lock, all that another user who may read the file can take:
     * it must not hold the owner's runs for ever. */
    holder = hold_lock("held.bin", F_RDLCK);
    if (holder < 0)
        return 1;
    struct waiter reader_held[] = {{"run", "%S child open seek:0x303 read close", 97, 0, 0}};
    started = now_s();
    reader_held[0].pid = spawn(expand(reader_held[0].command), "run", run_env);
    failed |= wait_all(reader_held, 1, started);
    kill(holder, SIGKILL);
    waitpid(holder, NULL, 0);
    return failed;
}

/* ---- numbers that no board file sets -------------------------------------- */

/* Offsets in the state file: the start, analog input 0's drive, digital input 0's. */
enum { START = 32, ANALOG0_AMPLITUDE = 64, ANALOG0_OFFSET = 72, ANALOG0_PERIOD = 80,
       DIGITAL0_PERIOD = 400 };

static int odd_numbers(void)
{
    if (!make_board("odd.bin", "ea 0 = sine 10 100 2\neb 0 = toggle 1\n"))
        return 1;
    static char board[BOARD_BYTES];
    memcpy(board, board_bytes("odd.bin"), BOARD_BYTES);
    static const struct {
        int offset;
        double real;      /* written as a real unless whole is set */
        int64_t whole;
        int is_whole;
        const char *problem;
    } patches[] = {
        {ANALOG0_AMPLITUDE, 1e300, 0, 0, "an analog input's amplitude or offset is not from 0 to 255"},
        {ANALOG0_OFFSET, NAN, 0, 0, "an analog input's amplitude or offset is not from 0 to 255"},
        {ANALOG0_PERIOD, 0, 0, 0, "an analog input's period is not from 0.000001 to 1e10 seconds"},
        {ANALOG0_PERIOD, -INFINITY, 0, 0, "an analog input's period is not from 0.000001 to 1e10 seconds"},
        {DIGITAL0_PERIOD, NAN, 0, 0, "a digital input's period is not from 0.000001 to 1e10 seconds"},
        {START, 0, INT64_MIN, 1, "the board's start lies before 1970"},
    };
    int failed = 0;
    char preload[4200];
    snprintf(preload, sizeof preload, "LD_PRELOAD=%s", library);
    const char *const run_env[] = {preload, "KDRSIM_STATE=odd.bin", NULL};
    const char *const plain_env[] = {NULL};
    for (size_t p = 0; p < sizeof patches / sizeof patches[0]; p++) {
        static char odd[BOARD_BYTES];
        memcpy(odd, board, sizeof odd);
        if (patches[p].is_whole)
            memcpy(odd + patches[p].offset, &patches[p].whole, 8);
        else
            memcpy(odd + patches[p].offset, &patches[p].real, 8);
        char want[300];
        snprintf(want, sizeof want, "kdrsim: state file odd.bin: %s; it is left as it is: "
                 "remove it to start a new board\n", patches[p].problem);
        for (int as_run = 0; as_run < 2; as_run++) {
            write_board_bytes("odd.bin", odd);
            char command[4096];
            snprintf(command, sizeof command, "%s",
                     expand(as_run ? "%S child open seek:0x301 read close" : "%W --show odd.bin"));
            int status = finish(spawn(command, "odd", as_run ? run_env : plain_env));
            const char *err = slurp("err-odd.txt", NULL);
            int want_status = as_run ? 97 : 2;
            if (status != want_status || strcmp(err, want) != 0 ||
                memcmp(board_bytes("odd.bin"), odd, sizeof odd) != 0) {
                printf("  %s with %s at offset %d: status %d (expected %d), standard "
                       "error:\n%s  expected:\n%s", as_run ? "a run" : "--show",
                       patches[p].problem, patches[p].offset, status, want_status, err, want);
                failed = 1;
            }
        }
    }
    return failed;
}

int run_state_file_scenarios(int *count)
{
    static const struct {
        const char *name;
        int (*run)(void);
    } scenarios[] = {
        {"a lock held on the state file ends each wait after 2 s; kdrsim-board waits confined",
         held_lock},
        {"a state file with numbers no board file sets is refused by --show and by a run",
         odd_numbers},
    };
    int failures = 0;
    for (size_t i = 0; i < sizeof scenarios / sizeof scenarios[0]; i++) {
        int failed = scenarios[i].run();
        printf("%s: %s\n", failed ? "FAIL" : "ok", scenarios[i].name);
        failures += failed;
    }
    *count = (int)(sizeof scenarios / sizeof scenarios[0]);
    if (failures == 0 && system("rm -f held.bin odd.bin board-state.txt out-*.txt err-*.txt") != 0)
        fprintf(stderr, "selftest: the state file cases' files were not all removed\n");
    return failures;
}
