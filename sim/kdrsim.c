/* libkdrsim: a simulated KDR board behind "/dev/port", loaded with LD_PRELOAD.
 *
 * The drivers reach the board only by opening "/dev/port", seeking to a port
 * number, reading or writing bytes and closing the device again; they pause
 * between the two reads of an analog input, and lock the board with flock on a
 * descriptor of the device of its own.  This library takes over exactly those
 * calls for the path "/dev/port" (and the descriptors it hands out for it) and
 * for the pauses; everything else goes to the C library untouched.
 *
 * This room holds the steps; entry_points.c the calls taken over, board.c and
 * board_file.c the board, trace.c the trace.
 *
 * Environment (read at the first call taken over, never before):
 *   KDRSIM_BOARD  board file (see README.md)
 *   KDRSIM_TRACE  file that receives one line per access (appended)
 *   KDRSIM_TAG    word that starts each of this process's trace lines
 *   KDRSIM_STATE  the live board: a file mapped shared by every process
 *   KDRSIM_CLOCK  seconds since the board's start that every read sees
 *   KDRSIM_PROBE  if set when the library loads: print "kdrsim active" and
 *                 exit 0 before the program's main runs
 *
 * Everything the library does itself (trace, board, state, the descriptor it
 * hands out) goes through raw system calls, so nothing of it comes back here.
 */
#include "sim.h" /* first: it sets the C library's feature macros */

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "steps.h"
#include "trace.h"

#define MAX_FDS 1024 /* simulated descriptors must be below this */

struct sim_fd {
    unsigned char open;
    unsigned char accmode; /* O_RDONLY, O_WRONLY or O_RDWR as opened */
    unsigned char lock;    /* LOCK_SH or LOCK_EX held through it, else 0 */
    unsigned char waiting; /* its last try found the lock held: a retry is not traced again */
    int lock_fd;           /* live board: the state file's descriptor that holds the lock */
    short range_type;      /* without a live board: the fcntl lock of its description, */
    long long range_start, range_len; /* one range, F_UNLCK for none (len 0: to the end) */
    long long offset;      /* the port of the next transfer */
};

static int ready;
static struct board own_board; /* without a live board, each process's own */
static struct board *board = &own_board;
static const char *state_path;
static int state_fd = -1;      /* the live board's file, or -1 */
static struct board_clock clock_setting;
static struct run_script script;
static struct sim_fd fds[MAX_FDS];
static unsigned long counts[STEP_COUNT];

/* ---- the live board ------------------------------------------------------- */

/* One access at a time on the live board, as on the bus: a lock on the state
 * file's first byte that the kernel drops if its holder dies. */
static void board_exclusive(int take)
{
    if (state_fd >= 0)
        lock_state_file(state_fd, state_path, take ? F_WRLCK : F_UNLCK);
}

static int64_t realtime_ns(void)
{
    struct timespec now = {0, 0};
    sys(SYS_clock_gettime, CLOCK_REALTIME, &now);
    return (int64_t)now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* Maps the state file shared; a new (or empty) file becomes the board that the
 * board file describes, an existing one must be a board: anything else is
 * refused and left as it is. */
static void open_live_board(const char *path, const struct board *start)
{
    state_path = path;
    state_fd = move_high(open_state_file(path, STATE_CREATE), "state file");
    board_exclusive(1); /* two runs may find the same new file */
    int fresh = state_file_is_new(state_fd, path);
    if (fresh && sys(SYS_ftruncate, state_fd, sizeof(struct board)) != 0)
        die("cannot write state file %s: %s", path, strerror(errno));
    long mapped = sys(SYS_mmap, NULL, sizeof(struct board), PROT_READ | PROT_WRITE, MAP_SHARED,
                      state_fd, 0);
    if (mapped == -1)
        die("cannot map state file %s: %s", path, strerror(errno));
    board = (struct board *)mapped;
    if (fresh) {
        memcpy(board, start, sizeof *board);
        board->h.start_ns = realtime_ns();
    } else {
        const char *problem = board_check(board);
        if (problem)
            refuse_state_file(path, problem);
    }
    board_exclusive(0);
}

static void read_clock(const char *text)
{
    clock_setting.fixed = 1;
    if (!parse_decimal(text, strlen(text), &clock_setting.seconds))
        die("KDRSIM_CLOCK %.40s is not a number of seconds", text);
}

/* ---- the simulated accesses ---------------------------------------------- */

static void setup(void)
{
    if (ready)
        return;
    ready = 1;
    const char *trace_path = getenv("KDRSIM_TRACE");
    if (trace_path && *trace_path)
        trace_open(trace_path, getenv("KDRSIM_TAG"));
    const char *clock_text = getenv("KDRSIM_CLOCK");
    if (clock_text && *clock_text)
        read_clock(clock_text);
    /* The board file first: a broken one stops the run before the state file
     * is touched. */
    board_init(&own_board, 0);
    const char *board_path = getenv("KDRSIM_BOARD");
    if (board_path && *board_path)
        load_board_file(board_path, &own_board, &script);
    /* Without a live board the board started at 1970-01-01 00:00 UTC: a moving
     * input follows the wall clock, so that successive runs see it move and
     * every process reads it alike at one moment. */
    const char *path = getenv("KDRSIM_STATE");
    if (path && *path)
        open_live_board(path, &own_board);
}

/* Descriptors that hold a lock: a run that takes the board once looks at no other. */
static unsigned lock_holders;

static void set_lock(int fd, unsigned char kind)
{
    lock_holders += (kind != 0) - (fds[fd].lock != 0);
    fds[fd].lock = kind;
}

/* Counts one occurrence of a step and performs its hold, if any. */
static unsigned long begin_step(int step)
{
    setup();
    unsigned long nth = ++counts[step];
    const struct rule *h = find_rule(&script, 1, step, nth);
    if (h) {
        trace("hold %s %lu", step_names[step], nth);
        struct timespec ts = {(time_t)(h->value / 1000), (long)(h->value % 1000) * 1000000L};
        /* One sleep, not resumed after a signal: the signal must end the run. */
        sys(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &ts, NULL);
    }
    return nth;
}

static const struct rule *failure(int step, unsigned long nth)
{
    return find_rule(&script, 0, step, nth);
}

/* An injected failure of a step that moves nothing: its line, then -1. */
static int fail_step(const struct rule *f, const char *line)
{
    trace("%s FAIL errno=%lu", line, f->value);
    errno = (int)f->value;
    return -1;
}

int is_sim(int fd)
{
    return fd >= 0 && fd < MAX_FDS && fds[fd].open;
}

/* The drivers' lock descriptor is opened read-only and close-on-exec, with no
 * other flag; its opens are counted apart from the accesses' opens. */
int sim_open(int flags)
{
    int step = flags == (O_RDONLY | O_CLOEXEC) ? LOCKOPEN : OPEN;
    unsigned long nth = begin_step(step);
    char text[200];
    flags_text(text, sizeof text, flags);
    char line[220];
    const struct rule *f = failure(step, nth);
    if (f) {
        snprintf(line, sizeof line, "open %s", text);
        return fail_step(f, line);
    }
    /* A real descriptor keeps the numbering the program would see. */
    int fd = sys_open("/dev/null", O_RDWR | (flags & O_CLOEXEC), 0);
    if (fd >= MAX_FDS) {
        sys(SYS_close, fd);
        fd = -1;
        errno = EMFILE;
    }
    if (fd < 0) {
        trace("open %s FAIL errno=%d", text, errno);
        return -1;
    }
    fds[fd].open = 1;
    fds[fd].accmode = (unsigned char)(flags & O_ACCMODE);
    fds[fd].offset = 0;
    set_lock(fd, 0);
    fds[fd].waiting = 0;
    fds[fd].lock_fd = -1;
    fds[fd].range_type = F_UNLCK; /* a descriptor number never used before holds zeros */
    trace("open %s", text);
    return fd;
}

long long sim_seek(int fd, long long offset, int whence)
{
    unsigned long nth = begin_step(SEEK);
    char port[32], how[24] = "";
    port_text(port, sizeof port, offset);
    if (whence == SEEK_CUR)
        strcpy(how, " SEEK_CUR");
    else if (whence == SEEK_END)
        strcpy(how, " SEEK_END");
    else if (whence != SEEK_SET && trace_fd >= 0)
        snprintf(how, sizeof how, " whence=%d", whence);
    const struct rule *f = failure(SEEK, nth);
    int error = f ? (int)f->value : 0;
    long long target = whence == SEEK_SET ? offset
                     : whence == SEEK_CUR ? fds[fd].offset + offset
                     : whence == SEEK_END ? PORT_COUNT + offset : -1;
    if (!error && target < 0)
        error = EINVAL;
    if (error) {
        trace("seek %s%s FAIL errno=%d", port, how, error);
        errno = error;
        return -1;
    }
    fds[fd].offset = target;
    trace("seek %s%s", port, how);
    return target;
}

static unsigned char next_read_value(unsigned port)
{
    uint32_t i = script.head[port];
    if (!i)
        return board_read(board, port, &clock_setting);
    script.head[port] = script.next[i - 1];
    return script.value[i - 1];
}

/* read, write and their positioned forms (pread, pwrite) share this: the
 * device transfers consecutive ports from START on, and nothing at or past the
 * end of the port space; the descriptor's offset is left as it is. */
long sim_transfer_at(int step, int fd, unsigned char *buf, size_t count, long long start)
{
    unsigned long nth = begin_step(step);
    const char *name = step_names[step];
    char port[32];
    port_text(port, sizeof port, start);
    const struct rule *f = failure(step, nth);
    int error = f && f->kind == FAIL_ERRNO ? (int)f->value : 0;
    if (!f && start < 0) /* a positioned transfer before port 0 */
        error = EINVAL;
    else if (!f && fds[fd].accmode == (step == READ ? O_WRONLY : O_RDONLY))
        error = EBADF;
    if (error) {
        if (step == WRITE && count > 0)
            trace("write %s 0x%02x FAIL errno=%d", port, buf[0], error);
        else
            trace("%s %s FAIL errno=%d", name, port, error);
        errno = error;
        return -1;
    }
    if (f) { /* fail read N short, fail write N short: nothing moves */
        if (step == WRITE && count > 0)
            trace("write %s 0x%02x FAIL short", port, buf[0]);
        else
            trace("%s %s FAIL short", name, port);
        return 0;
    }
    size_t done = 0;
    board_exclusive(1);
    for (; done < count && start + (long long)done < PORT_COUNT; done++) {
        unsigned p = (unsigned)(start + (long long)done);
        if (step == READ)
            buf[done] = next_read_value(p);
        else
            board_write(board, p, buf[done]);
    }
    board_exclusive(0);
    for (size_t i = 0; i < done; i++) {
        port_text(port, sizeof port, start + (long long)i);
        trace("%s %s 0x%02x", name, port, buf[i]);
    }
    if (done == 0)
        trace("%s %s short", name, port);
    return (long)done;
}

long sim_transfer(int step, int fd, unsigned char *buf, size_t count)
{
    long done = sim_transfer_at(step, fd, buf, count, fds[fd].offset);
    if (done > 0)
        fds[fd].offset += done;
    return done;
}

/* ---- the board lock ------------------------------------------------------ */

/* Without a live board each process has a board of its own, so only its own
 * other descriptors can hold the lock; with it, the kernel's flock on a
 * descriptor of the state file excludes every process on that board. */
static int emulated_flock(int fd, int op)
{
    int kind = op & ~LOCK_NB;
    if (kind != LOCK_SH && kind != LOCK_EX && kind != LOCK_UN) {
        errno = EINVAL;
        return -1;
    }
    if (kind != LOCK_UN && lock_holders > (fds[fd].lock != 0))
        for (int other = 0; other < MAX_FDS; other++)
            if (other != fd && fds[other].open && fds[other].lock &&
                (kind == LOCK_EX || fds[other].lock == LOCK_EX)) {
                errno = op & LOCK_NB ? EWOULDBLOCK : EDEADLK; /* it would wait forever */
                return -1;
            }
    return 0;
}

/* The state file's descriptor of a simulated descriptor, opened at its first lock
 * with the descriptor's access mode, so that the kernel checks each lock's type
 * against it as it would against the device's. */
static int live_lock_fd(int fd)
{
    if (fds[fd].lock_fd < 0) {
        int lock_fd = open_state_file(state_path,
                                      fds[fd].accmode == O_RDONLY ? STATE_READ : STATE_WRITE);
        struct stat opened, mapped;
        if (sys(SYS_fstat, lock_fd, &opened) != 0 || sys(SYS_fstat, state_fd, &mapped) != 0 ||
            opened.st_dev != mapped.st_dev || opened.st_ino != mapped.st_ino)
            die("state file %s was replaced while the board was in use; the run stops",
                state_path);
        fds[fd].lock_fd = move_high(lock_fd, "state file");
    }
    return fds[fd].lock_fd;
}

static int live_flock(int fd, int op)
{
    return (int)sys(SYS_flock, live_lock_fd(fd), op);
}

int sim_flock(int fd, int op)
{
    unsigned long nth = begin_step(LOCK);
    char text[80];
    lock_text(text, sizeof text, op);
    char line[100];
    const struct rule *f = failure(LOCK, nth);
    if (f) {
        snprintf(line, sizeof line, "lock %s", text);
        return fail_step(f, line);
    }
    if ((state_fd >= 0 ? live_flock(fd, op) : emulated_flock(fd, op)) != 0) {
        if (errno != EWOULDBLOCK)
            trace("lock %s FAIL errno=%d", text, errno);
        else if (!fds[fd].waiting)
            trace("lock %s busy", text);
        fds[fd].waiting = errno == EWOULDBLOCK;
        return -1;
    }
    fds[fd].waiting = 0;
    set_lock(fd, (unsigned char)((op & LOCK_UN) ? 0 : op & (LOCK_SH | LOCK_EX)));
    trace("lock %s", text);
    return 0;
}

/* ---- fcntl locks of a descriptor's own description --------------------------- */

/* On the live board they are the kernel's, taken on the descriptor's state file
 * descriptor this far past the byte the accesses lock: they exclude every process
 * on the board. Without it only the process's own other descriptors can hold one. */
#define RANGE_BASE (1LL << 40)

static int ranges_meet(long long start, long long len, long long other_start, long long other_len)
{
    return (other_len == 0 || start < other_start + other_len) &&
           (len == 0 || other_start < start + len);
}

/* Descriptors that hold a range: a run whose queries find none looks at no other. */
static unsigned range_holders;

static void set_range(int fd, short type, long long start, long long len)
{
    range_holders += (type != F_UNLCK) - (fds[fd].range_type != F_UNLCK);
    fds[fd].range_type = type;
    fds[fd].range_start = start;
    fds[fd].range_len = len;
}

/* The first other descriptor's range that a lock of this type would meet, or -1. */
static int emulated_conflict(int fd, const struct flock *request)
{
    if (range_holders <= (fds[fd].range_type != F_UNLCK))
        return -1;
    for (int other = 0; other < MAX_FDS; other++)
        if (other != fd && fds[other].open && fds[other].range_type != F_UNLCK &&
            (request->l_type == F_WRLCK || fds[other].range_type == F_WRLCK) &&
            ranges_meet(request->l_start, request->l_len, fds[other].range_start,
                        fds[other].range_len))
            return other;
    return -1;
}

static int emulated_range_lock(int fd, int cmd, struct flock *request)
{
    int other = request->l_type == F_UNLCK ? -1 : emulated_conflict(fd, request);
    if (cmd == F_OFD_GETLK) {
        if (other < 0) {
            request->l_type = F_UNLCK;
        } else {
            request->l_type = fds[other].range_type;
            request->l_start = fds[other].range_start;
            request->l_len = fds[other].range_len;
            request->l_pid = -1;
        }
        return 0;
    }
    if (other >= 0) {
        errno = cmd == F_OFD_SETLKW ? EDEADLK : EAGAIN; /* it would wait forever */
        return -1;
    }
    set_range(fd, request->l_type, request->l_start, request->l_len);
    return 0;
}

static int live_range_lock(int fd, int cmd, struct flock *request)
{
    struct flock shifted = *request;
    shifted.l_start += RANGE_BASE;
    if (sys(SYS_fcntl, live_lock_fd(fd), cmd, &shifted) != 0)
        return -1;
    if (cmd == F_OFD_GETLK) {
        request->l_type = shifted.l_type;
        if (shifted.l_type != F_UNLCK) {
            request->l_start = shifted.l_start - RANGE_BASE;
            request->l_len = shifted.l_len;
            request->l_pid = shifted.l_pid;
        }
    }
    return 0;
}

int sim_range_lock(int fd, int cmd, struct flock *request)
{
    setup();
    if (request->l_whence != SEEK_SET || request->l_start < 0 || request->l_len < 0 ||
        request->l_start > RANGE_BASE || request->l_len > RANGE_BASE ||
        (request->l_type != F_RDLCK && request->l_type != F_WRLCK &&
         request->l_type != F_UNLCK)) {
        errno = EINVAL;
        return -1;
    }
    if (cmd != F_OFD_GETLK &&
        fds[fd].accmode == (request->l_type == F_RDLCK ? O_WRONLY
                            : request->l_type == F_WRLCK ? O_RDONLY : 3)) {
        errno = EBADF;
        return -1;
    }
    /* Not traced: a lock of a range moves no byte of the board, and a waiting caller
     * sets and drops its mark around the lock tries that the trace shows. */
    return state_fd >= 0 ? live_range_lock(fd, cmd, request) : emulated_range_lock(fd, cmd, request);
}

int sim_close(int fd)
{
    unsigned long nth = begin_step(CLOSE);
    const int was_locked = fds[fd].lock != 0;
    const int lock_fd = fds[fd].lock_fd;
    /* The descriptor leaves the board before its unlock is traced: a signal whose
     * handler closes the same number again (the drivers' report path does) finds it
     * gone, and the unlock is never traced twice. */
    fds[fd].open = 0;
    set_lock(fd, 0);
    fds[fd].lock_fd = -1;
    set_range(fd, F_UNLCK, 0, 0);
    if (was_locked)
        trace("unlock");
    if (lock_fd >= 0)
        sys(SYS_close, lock_fd); /* releases the lock */
    sys(SYS_close, fd); /* the descriptor is gone even when close reports an error */
    const struct rule *f = failure(CLOSE, nth);
    if (f)
        return fail_step(f, "close");
    trace("close");
    return 0;
}

void sim_pause(unsigned long long microseconds)
{
    begin_step(PAUSE);
    trace("pause %lluus", microseconds);
}
