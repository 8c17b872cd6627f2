/* The simulator's own files: the board file, the trace and the state file.
 *
 * Root may run kdrsim on files in folders that other users can write, so no
 * open follows a final symbolic link, each file is checked through the
 * descriptor it is used by, and, run by root, a trace or state file that
 * belongs to another user is refused: root's run never writes through a
 * user's link into a file of root's, nor into a file of the user's choosing. */
#include "sim.h" /* first: it sets the C library's feature macros */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

/* Why an open failed, in words that say what to do. */
static void die_unopened(const char *what, const char *path, const char *verb)
{
    if (errno == ELOOP)
        die("%s %s cannot be %s: it is a symbolic link, which kdrsim does not follow; "
            "name the file itself", what, path, verb);
    die("%s %s cannot be %s: %s", what, path, verb, strerror(errno));
}

static const char *kind_of(mode_t mode)
{
    return S_ISDIR(mode) ? "a folder" : S_ISFIFO(mode) ? "a FIFO" : S_ISSOCK(mode) ? "a socket"
         : S_ISCHR(mode) || S_ISBLK(mode) ? "a device" : S_ISLNK(mode) ? "a symbolic link"
         : "not a regular file";
}

static void fstat_or_die(int fd, struct stat *st, const char *what, const char *path)
{
    if (sys(SYS_fstat, fd, st) != 0)
        die("%s %s cannot be read: %s", what, path, strerror(errno));
}

/* Run by root, only root's own files are written. */
static void refuse_foreign(const struct stat *st, const char *what, const char *path)
{
    if (sys(SYS_geteuid) == 0 && st->st_uid != 0)
        die("%s %s belongs to user %u, and kdrsim run by root writes only root's own files: "
            "name another file, or run kdrsim as that user", what, path, (unsigned)st->st_uid);
}

/* ---- board file ---------------------------------------------------------- */

char *read_board_text(const char *path, size_t *size)
{
    /* O_NONBLOCK: a FIFO put in the file's place must not hold the run at its open. */
    int fd = sys_open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0)
        die_unopened("board file", path, "read");
    struct stat st;
    fstat_or_die(fd, &st, "board file", path);
    if (!S_ISREG(st.st_mode))
        die("board file %s cannot be read: it is %s; name a text file", path, kind_of(st.st_mode));
    if (st.st_size > BOARD_FILE_MAX)
        die("board file %s cannot be read: it holds %lld bytes, and a board file holds at most "
            "1 MiB", path, (long long)st.st_size);
    /* The file may still grow: the bound holds for what is read, too. */
    size_t cap = (size_t)st.st_size + 1, length = 0;
    char *text = malloc(cap);
    if (!text)
        die("board file %s: out of memory", path);
    for (;;) {
        if (length == cap) {
            if (cap > BOARD_FILE_MAX)
                die("board file %s cannot be read: it grew past 1 MiB while it was read", path);
            cap = cap * 2 > BOARD_FILE_MAX + 1 ? BOARD_FILE_MAX + 1 : cap * 2;
            char *larger = realloc(text, cap);
            if (!larger)
                die("board file %s: out of memory", path);
            text = larger;
        }
        long n = sys(SYS_read, fd, text + length, cap - length);
        if (n < 0)
            die("board file %s cannot be read: %s", path, strerror(errno));
        if (n == 0)
            break;
        length += (size_t)n;
    }
    sys(SYS_close, fd);
    if (length > BOARD_FILE_MAX)
        die("board file %s cannot be read: it grew past 1 MiB while it was read", path);
    *size = length;
    return text;
}

/* ---- trace --------------------------------------------------------------- */

int open_trace_file(const char *path)
{
    int fd = sys_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        die_unopened("trace file", path, "written");
    struct stat st;
    fstat_or_die(fd, &st, "trace file", path);
    refuse_foreign(&st, "trace file", path);
    return fd;
}

void check_trace_file(const char *path)
{
    /* A FIFO or a device is looked at, not opened: opening and closing a FIFO
     * would end its reader's input before the run writes a line. */
    int fd = sys_open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd >= 0) {
        struct stat st;
        fstat_or_die(fd, &st, "trace file", path);
        sys(SYS_close, fd);
        if (S_ISLNK(st.st_mode)) {
            errno = ELOOP;
            die_unopened("trace file", path, "written");
        }
        refuse_foreign(&st, "trace file", path);
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            return;
    }
    sys(SYS_close, open_trace_file(path));
}

/* ---- state file ---------------------------------------------------------- */

static mode_t state_file_mode(void)
{
    const char *text = getenv("KDRSIM_STATE_MODE");
    if (!text || !*text || !strcmp(text, "0600") || !strcmp(text, "600"))
        return 0600;
    if (!strcmp(text, "0660") || !strcmp(text, "660"))
        return 0660;
    die("KDRSIM_STATE_MODE %.40s is neither 0600 (the owner alone) nor 0660 (the owner and "
        "the file's group)", text);
}

int open_state_file(const char *path, enum state_use use)
{
    int writing = use != STATE_READ;
    int flags = (writing ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int fd = -1, created = 0;
    /* Created exclusively, so that the mode is set on a file of this run's making
     * alone, and exactly, whatever the umask. */
    for (int tries = 0; fd < 0 && tries < 8; tries++) {
        if (use == STATE_CREATE) {
            fd = sys_open(path, flags | O_CREAT | O_EXCL, 0600);
            created = fd >= 0;
            if (fd >= 0 || errno != EEXIST)
                break;
        }
        fd = sys_open(path, flags, 0);
        if (fd >= 0 || errno != ENOENT || use != STATE_CREATE)
            break;
    }
    if (fd < 0)
        die_unopened("state file", path, writing ? "used" : "read");
    struct stat st;
    fstat_or_die(fd, &st, "state file", path);
    if (created && sys(SYS_fchmod, fd, state_file_mode()) != 0)
        die("state file %s cannot be used: %s", path, strerror(errno));
    if (writing)
        refuse_foreign(&st, "state file", path);
    if (!S_ISREG(st.st_mode))
        die("state file %s cannot be used: it is %s; name a regular file, or one that does not "
            "exist yet", path, kind_of(st.st_mode));
    return fd;
}

/* What every refusal of a state file ends with. */
#define LEFT_ALONE "; it is left as it is: remove it to start a new board"

void refuse_state_file(const char *path, const char *problem)
{
    die("state file %s: %s" LEFT_ALONE, path, problem);
}

int state_file_is_new(int fd, const char *path)
{
    struct stat st;
    fstat_or_die(fd, &st, "state file", path);
    if (st.st_size != 0 && st.st_size != (off_t)sizeof(struct board))
        die("state file %s is not a kdrsim board (%lld bytes)" LEFT_ALONE, path,
            (long long)st.st_size);
    return st.st_size == 0;
}

/* ---- the state file's lock ------------------------------------------------ */

static int64_t monotonic_ns(void)
{
    struct timespec now = {0, 0};
    sys(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* As the drivers wait for the board lock: 2 s at most, asleep between tries,
 * the first pauses short (an access holds the lock for microseconds). */
#define STATE_LOCK_BOUND_NS 2000000000LL
#define STATE_LOCK_FIRST_PAUSE_NS 50000LL
#define STATE_LOCK_LONGEST_PAUSE_NS 500000LL

void lock_state_file(int fd, const char *path, short type)
{
    struct flock region = {.l_type = type, .l_whence = SEEK_SET, .l_start = 0, .l_len = 1};
    int64_t deadline = 0, pause = STATE_LOCK_FIRST_PAUSE_NS;
    while (sys(SYS_fcntl, fd, F_OFD_SETLK, &region) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EACCES)
            die("state file %s cannot be locked: %s", path, strerror(errno));
        int64_t now = monotonic_ns();
        if (deadline == 0)
            deadline = now + STATE_LOCK_BOUND_NS;
        if (now >= deadline)
            die("state file %s: another process has held its lock for 2 s; end that process, "
                "or remove the file to start a new board", path);
        int64_t left = deadline - now, nap = pause < left ? pause : left;
        struct timespec ts = {(time_t)(nap / 1000000000LL), (long)(nap % 1000000000LL)};
        sys(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &ts, NULL);
        pause = pause * 2 < STATE_LOCK_LONGEST_PAUSE_NS ? pause * 2 : STATE_LOCK_LONGEST_PAUSE_NS;
    }
}
