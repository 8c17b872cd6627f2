/* The C library's entry points that the simulated board takes over: the
 * opens of "/dev/port", the calls on the descriptors they hand out, the board
 * lock and the pauses.  Everything else goes to the C library or the kernel
 * untouched. */
#include "sim.h" /* first: it sets the C library's feature macros */

#include <dlfcn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "steps.h"

/* The C library's own function of that name, found once. */
static void *real_function(void **slot, const char *name)
{
    if (!*slot) {
        *slot = dlsym(RTLD_NEXT, name);
        if (!*slot)
            die("the C library has no %s", name);
    }
    return *slot;
}
#define REAL(type, name) ((type)real_function(&real_##name, #name))

static unsigned long long timespec_microseconds(const struct timespec *ts)
{
    if (ts->tv_sec < 0 || (ts->tv_sec == 0 && ts->tv_nsec <= 0))
        return 0;
    return (unsigned long long)ts->tv_sec * 1000000ULL +
           ((unsigned long long)ts->tv_nsec + 999ULL) / 1000ULL;
}

/* ---- the C library entry points taken over ------------------------------- */
/* Descriptors and pauses that are not the board's go straight to the kernel:
 * looking the C library's functions up would cost every run memory and time
 * that the benchmark would count against the drivers. */
/* The library is built with hidden visibility: only these are seen by the
 * program, so a function of the program's that bears the name of one of ours
 * never takes its place. */
#pragma GCC visibility push(default)

static int is_port_path(const char *path)
{
    /* Compared by hand: another C library page touched costs peak memory. */
    static const char port_path[] = "/dev/port";
    if (path == NULL)
        return 0;
    size_t i = 0;
    while (port_path[i] != '\0' && path[i] == port_path[i])
        i++;
    return port_path[i] == '\0' && path[i] == '\0';
}

static int needs_mode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

#define MODE_ARGUMENT(flags, mode)                 \
    mode_t mode = 0;                               \
    if (needs_mode(flags)) {                       \
        va_list ap;                                \
        va_start(ap, flags);                       \
        mode = va_arg(ap, mode_t);                 \
        va_end(ap);                                \
    }

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);
typedef int (*open2_fn)(const char *, int);
typedef int (*openat2_fn)(int, const char *, int);
static void *real_open, *real_open64, *real_openat, *real_openat64;
static void *real___open_2, *real___open64_2, *real___openat_2, *real___openat64_2;

int open(const char *path, int flags, ...)
{
    MODE_ARGUMENT(flags, mode);
    if (is_port_path(path))
        return sim_open(flags);
    return REAL(open_fn, open)(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    MODE_ARGUMENT(flags, mode);
    if (is_port_path(path))
        return sim_open(flags);
    return REAL(open_fn, open64)(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    MODE_ARGUMENT(flags, mode);
    if (is_port_path(path))
        return sim_open(flags);
    return REAL(openat_fn, openat)(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    MODE_ARGUMENT(flags, mode);
    if (is_port_path(path))
        return sim_open(flags);
    return REAL(openat_fn, openat64)(dirfd, path, flags, mode);
}

/* The checked variants a program compiled with _FORTIFY_SOURCE calls. */
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);

int __open_2(const char *path, int flags)
{
    if (is_port_path(path))
        return sim_open(flags);
    return REAL(open2_fn, __open_2)(path, flags);
}

int __open64_2(const char *path, int flags)
{
    if (is_port_path(path))
        return sim_open(flags);
    return REAL(open2_fn, __open64_2)(path, flags);
}

int __openat_2(int dirfd, const char *path, int flags)
{
    if (is_port_path(path))
        return sim_open(flags);
    return REAL(openat2_fn, __openat_2)(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char *path, int flags)
{
    if (is_port_path(path))
        return sim_open(flags);
    return REAL(openat2_fn, __openat64_2)(dirfd, path, flags);
}


off_t lseek(int fd, off_t offset, int whence)
{
    if (!is_sim(fd))
        return (off_t)sys(SYS_lseek, fd, offset, whence);
    long long target = sim_seek(fd, offset, whence);
    if (target != (off_t)target) {
        errno = EOVERFLOW;
        return -1;
    }
    return (off_t)target;
}

off64_t lseek64(int fd, off64_t offset, int whence)
{
    if (!is_sim(fd))
        return (off64_t)sys(SYS_lseek, fd, offset, whence);
    return sim_seek(fd, offset, whence);
}

ssize_t read(int fd, void *buf, size_t count)
{
    if (!is_sim(fd))
        return (ssize_t)sys(SYS_read, fd, buf, count);
    return sim_transfer(READ, fd, buf, count);
}

ssize_t write(int fd, const void *buf, size_t count)
{
    if (!is_sim(fd))
        return (ssize_t)sys(SYS_write, fd, buf, count);
    return sim_transfer(WRITE, fd, (unsigned char *)(uintptr_t)buf, count);
}

/* Positioned transfers: one step each, a read or a write like any other. A
 * program built with _FILE_OFFSET_BITS=64 calls the 64 forms, one built with
 * _FORTIFY_SOURCE may call the checked reads. */
ssize_t pread(int fd, void *buf, size_t count, off_t port)
{
    if (!is_sim(fd))
        return (ssize_t)sys(SYS_pread64, fd, buf, count, port);
    return sim_transfer_at(READ, fd, buf, count, port);
}

ssize_t pread64(int fd, void *buf, size_t count, off64_t port)
{
    if (!is_sim(fd))
        return (ssize_t)sys(SYS_pread64, fd, buf, count, port);
    return sim_transfer_at(READ, fd, buf, count, port);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t port)
{
    if (!is_sim(fd))
        return (ssize_t)sys(SYS_pwrite64, fd, buf, count, port);
    return sim_transfer_at(WRITE, fd, (unsigned char *)(uintptr_t)buf, count, port);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t port)
{
    if (!is_sim(fd))
        return (ssize_t)sys(SYS_pwrite64, fd, buf, count, port);
    return sim_transfer_at(WRITE, fd, (unsigned char *)(uintptr_t)buf, count, port);
}

typedef ssize_t (*pread_chk_fn)(int, void *, size_t, off64_t, size_t);
static void *real___pread_chk, *real___pread64_chk;
ssize_t __pread_chk(int fd, void *buf, size_t count, off_t port, size_t room);
ssize_t __pread64_chk(int fd, void *buf, size_t count, off64_t port, size_t room);

/* A count larger than the buffer goes to the C library, which ends the run. */
ssize_t __pread_chk(int fd, void *buf, size_t count, off_t port, size_t room)
{
    if (count > room)
        return REAL(pread_chk_fn, __pread_chk)(fd, buf, count, port, room);
    return pread(fd, buf, count, port);
}

ssize_t __pread64_chk(int fd, void *buf, size_t count, off64_t port, size_t room)
{
    if (count > room)
        return REAL(pread_chk_fn, __pread64_chk)(fd, buf, count, port, room);
    return pread64(fd, buf, count, port);
}

int flock(int fd, int op)
{
    if (!is_sim(fd))
        return (int)sys(SYS_flock, fd, op);
    return sim_flock(fd, op);
}

/* fcntl's locks of a simulated descriptor's own description are the board's; every
 * other command, and every other descriptor, goes to the kernel. */
static int fcntl_call(int fd, int cmd, long arg)
{
    if (is_sim(fd) && (cmd == F_OFD_GETLK || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW)) {
        if (arg == 0) {
            errno = EFAULT;
            return -1;
        }
        return sim_range_lock(fd, cmd, (struct flock *)arg);
    }
    return (int)sys(SYS_fcntl, fd, cmd, arg);
}

int fcntl(int fd, int cmd, ...)
{
    va_list args;
    va_start(args, cmd);
    long arg = va_arg(args, long);
    va_end(args);
    return fcntl_call(fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...)
{
    va_list args;
    va_start(args, cmd);
    long arg = va_arg(args, long);
    va_end(args);
    return fcntl_call(fd, cmd, arg);
}

int close(int fd)
{
    if (!is_sim(fd))
        return (int)sys(SYS_close, fd);
    return sim_close(fd);
}


int usleep(useconds_t microseconds)
{
    sim_pause(microseconds);
    struct timespec span = {(time_t)(microseconds / 1000000), (long)(microseconds % 1000000) * 1000L};
    return (int)sys(SYS_clock_nanosleep, CLOCK_REALTIME, 0, &span, NULL);
}

int nanosleep(const struct timespec *request, struct timespec *remaining)
{
    if (request)
        sim_pause(timespec_microseconds(request));
    return (int)sys(SYS_clock_nanosleep, CLOCK_REALTIME, 0, request, remaining);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request,
                    struct timespec *remaining)
{
    if (request) {
        struct timespec span = *request;
        struct timespec now;
        if ((flags & TIMER_ABSTIME) && clock_gettime(clock, &now) == 0) {
            span.tv_sec -= now.tv_sec;
            span.tv_nsec -= now.tv_nsec;
            if (span.tv_nsec < 0) {
                span.tv_nsec += 1000000000L;
                span.tv_sec--;
            }
        }
        sim_pause(timespec_microseconds(&span));
    }
    /* Returns the error number itself, as the C library's function does. */
    return sys(SYS_clock_nanosleep, clock, flags, request, remaining) == -1 ? errno : 0;
}

#pragma GCC visibility pop

/* The test runner's proof that LD_PRELOAD took effect for a binary. */
__attribute__((constructor)) static void probe(void)
{
    if (getenv("KDRSIM_PROBE")) {
        sys_write_all(1, "kdrsim active\n", 14);
        _exit(0);
    }
}
