/* What the rooms of the simulated board share: raw system calls, the board's
 * layout (the same in memory and in the state file), the board file and the
 * trace.  Plain C with the C library alone. */
#ifndef KDRSIM_SIM_H
#define KDRSIM_SIM_H

#undef _FORTIFY_SOURCE
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <sys/types.h>

#define PORT_COUNT 65536
#define SIM_EXIT 97            /* exit status of a broken board, trace or state file */
#define SIM_FD_FLOOR 700       /* the simulator's own descriptors lie at or above this */

/* ---- raw system calls ---------------------------------------------------- */

/* The kernel is called directly rather than through the C library's syscall():
 * every C library page a run touches adds to the peak memory that the start-up
 * benchmark counts against the drivers, and none of these calls may come back
 * into the simulator's own entry points. */
#if defined __x86_64__
static inline long sim_syscall(long number, long a1, long a2, long a3, long a4, long a5,
                               long a6)
{
    register long r10 __asm__("r10") = a4;
    register long r8 __asm__("r8") = a5;
    register long r9 __asm__("r9") = a6;
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "0"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    if (result < 0 && result > -4096) {
        errno = (int)-result;
        return -1;
    }
    return result;
}
#define SYSCALL_N(n, a, b, c, d, e, f, ...)                                                   \
    sim_syscall(n, (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), (long)(f))
#define sys(...) SYSCALL_N(__VA_ARGS__, 0, 0, 0, 0, 0, 0)
#else
#include <unistd.h>
#define sys(...) syscall(__VA_ARGS__)
#endif

static inline int sys_open(const char *path, int flags, mode_t mode)
{
    return (int)sys(SYS_openat, AT_FDCWD, path, flags, mode);
}

void sys_write_all(int fd, const char *data, size_t len);

/* One line "kdrsim: ..." on standard error, then _exit(die_status), 97 unless set. */
extern int die_status;
void die(const char *fmt, ...) __attribute__((noreturn, format(printf, 1, 2)));

/* Moves a descriptor of the simulator's own to SIM_FD_FLOOR or above,
 * close-on-exec; dies when it cannot (what names the file for the message). */
int move_high(int fd, const char *what);

/* ---- the simulator's own files (sim_files.c) ----------------------------- */

#define BOARD_FILE_MAX (1 << 20) /* a board file holds at most 1 MiB */

/* The whole board file, from one descriptor opened without following a final
 * symbolic link and checked to be a regular file of at most BOARD_FILE_MAX
 * bytes; *size gets its length. Dies naming the reason. */
char *read_board_text(const char *path, size_t *size);

/* The trace, opened to append (created if missing) without following a final
 * link; run by root, one that belongs to another user is refused. */
int open_trace_file(const char *path);
/* The same refusals before any run: a trace that is a FIFO or a device is
 * looked at, not opened. */
void check_trace_file(const char *path);

/* The state file, never through a final link, and a regular file; dies naming
 * the reason. To write it, run by root, another user's is refused; to create
 * it where missing, the mode is 0600, or 0660 with KDRSIM_STATE_MODE=0660. */
enum state_use { STATE_READ, STATE_WRITE, STATE_CREATE };
int open_state_file(const char *path, enum state_use use);
/* 1 for an empty file (a board not made yet), 0 for one of a board's size; any
 * other size is refused. */
int state_file_is_new(int fd, const char *path);
/* "state file PATH: PROBLEM", that it is left alone and how to start anew. */
void refuse_state_file(const char *path, const char *problem) __attribute__((noreturn));
/* Takes (F_RDLCK, F_WRLCK) or drops (F_UNLCK) the lock on the state file's first
 * byte; a wait for another holder ends after 2 s, and the run with it. */
void lock_state_file(int fd, const char *path, short type);

/* ---- the board ----------------------------------------------------------- */

#define ANALOG_INPUTS 8
#define ANALOG_OUTPUTS 2
#define DIGITAL_LINES 16
#define BLOCK_BASE(block) (0x300u + 0x10u * (unsigned)(block))
#define SELECT_PORT 0u
#define DATA_PORT 1u
#define ANALOG_OUT_PORT 2u
#define DIGITAL_OUT_PORT 3u
#define DIGITAL_IN_PORT 4u

/* Full scales, as the drivers convert: an analog input reads 255 as 2.46 V, an
 * analog output drives 9 V at 255. */
#define INPUT_FULL_VOLTS 2.46
#define OUTPUT_FULL_VOLTS 9.0

enum drive_kind { DRIVE_FIXED, DRIVE_SINE, DRIVE_SQUARE, DRIVE_TRIANGLE, DRIVE_RAMP,
                  DRIVE_NOISE, DRIVE_TOGGLE, DRIVE_KINDS };
extern const char *const drive_names[DRIVE_KINDS];

/* What moves an input: for an analog input, offset + amplitude x the wave at
 * the time's phase in the period, both in steps of the converter's byte; for a
 * digital input (DRIVE_TOGGLE), off for the first half of each period, on for
 * the second. */
struct drive {
    uint32_t kind;
    uint32_t reserved;
    double amplitude, offset; /* bytes */
    double period;            /* seconds */
    uint64_t seed;            /* noise */
};

#define BOARD_MAGIC "KDRSIM LIVE BOARD\n" /* then the format number */
#define BOARD_FORMAT 1u
#define BOARD_HEADER_SIZE 4096u

/* The whole board; the state file holds exactly these bytes, mapped shared. */
struct board {
    union {
        struct {
            char magic[24];          /* BOARD_MAGIC, zero-padded */
            uint32_t format;         /* BOARD_FORMAT */
            uint32_t size;           /* sizeof(struct board) */
            int64_t start_ns;        /* CLOCK_REALTIME at the board's creation */
            uint8_t analog[ANALOG_INPUTS];  /* value of each fixed analog input */
            uint8_t unselected[2];   /* each data port's answer to a select of no input */
            uint8_t reserved[6];
            struct drive analog_drive[ANALOG_INPUTS];
            struct drive digital_drive[DIGITAL_LINES]; /* DRIVE_FIXED: the port's bit */
        } h;
        unsigned char header_bytes[BOARD_HEADER_SIZE];
    };
    unsigned char ports[PORT_COUNT];
};

/* A new board from zeroed memory: header filled, every port 0, nothing driven. */
void board_init(struct board *b, int64_t start_ns);
/* NULL when the bytes are a board of this format, else what is wrong. */
const char *board_check(const struct board *b);

/* The analog input chosen by a select code, 0-3 in its block; -1 for none. */
int select_input(unsigned char code);

/* Seconds since the board's start, or the fixed clock; computed only when
 * a driven input needs it. */
struct board_clock {
    int fixed;
    double seconds;
};
double board_seconds(const struct board *b, const struct board_clock *clock);

unsigned char analog_value(const struct board *b, unsigned input, const struct board_clock *c);
/* What a read of port P answers (the multiplexer, driven inputs, the stored byte). */
unsigned char board_read(const struct board *b, unsigned port, const struct board_clock *c);
void board_write(struct board *b, unsigned port, unsigned char value);

/* Byte nearest to a reading in volts (ties take the higher byte). */
long volts_to_byte(double volts, double full_volts);

/* "12.5" as a decimal: 1 and the value, or 0. */
int parse_decimal(const char *text, size_t len, double *out);

/* ---- board file ---------------------------------------------------------- */

enum step { OPEN, SEEK, READ, WRITE, CLOSE, PAUSE, LOCKOPEN, LOCK, STEP_COUNT };
extern const char *const step_names[STEP_COUNT];

enum rule_kind { FAIL_ERRNO, FAIL_SHORT, HOLD };
struct rule {
    unsigned char kind;
    unsigned char step;
    unsigned long nth;   /* 1-based occurrence of the step in this run */
    unsigned long value; /* errno for FAIL_ERRNO, milliseconds for HOLD */
};

#define MAX_SCRIPT 65536 /* scripted read values over the whole board file */
#define MAX_RULES 256    /* fail and hold lines */

/* What a board file gives one run: its rules and scripted reads. */
struct run_script {
    struct rule rules[MAX_RULES];
    unsigned rule_count;
    unsigned char value[MAX_SCRIPT];
    uint16_t port[MAX_SCRIPT];
    uint32_t next[MAX_SCRIPT];
    uint32_t head[PORT_COUNT]; /* per port, index + 1 of its next value; 0: none left */
    unsigned count;
};

/* Reads the board file; dies with the line's message on the first bad line.
 * Lines that set the board apply to b unless b is NULL. */
void load_board_file(const char *path, struct board *b, struct run_script *s);
/* One line of a board file, its comment too: NULL when it is good, else what
 * is wrong.  Without s, the lines that belong to a run (read, fail, hold) are
 * refused: only the board's own lines apply. */
const char *board_line(const char *line, size_t len, struct board *b, struct run_script *s);
const struct rule *find_rule(const struct run_script *s, int hold, int step, unsigned long nth);

#endif
