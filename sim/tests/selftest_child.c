/* The self-test's child: port accesses made the way a driver makes them, each
 * call's answer printed (see the operations in selftest.c). */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "selftest.h"

/* glibc's fortified forms of open and pread are called here by name, since its headers do not
   offer them for direct use. The _2 forms have no mode parameter, so they cannot create a file;
   the _chk forms also take the buffer's size and abort when count exceeds it. */
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
ssize_t __pread_chk(int fd, void *buf, size_t count, off_t offset, size_t room);
ssize_t __pread64_chk(int fd, void *buf, size_t count, off64_t offset, size_t room);

/* Reads the monotonic clock, so setting the system time cannot disturb an elapsed time. For
   example 2 s and 500000000 ns give 2500.0. */
static double now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

/* Does nothing when called; what counts is that it is installed. The default action of SIGALRM and
   SIGUSR1 ends the process, while with a handler a blocking call is merely cut short. */
static void on_alarm(int signal_number)
{
    (void)signal_number;
}

/* Picks the libc symbol by name so that each entry point can be tried separately on the same path. */
static int port_open(const char *how, int flags)
{
    const char *path = "/dev/port";
    if (!strcmp(how, "open"))
        return open(path, flags);
    if (!strcmp(how, "open64"))
        return open64(path, flags);
    if (!strcmp(how, "openat"))
        return openat(AT_FDCWD, path, flags);
    if (!strcmp(how, "openat64"))
        return openat64(AT_FDCWD, path, flags);
    if (!strcmp(how, "open_2"))
        return __open_2(path, flags);
    if (!strcmp(how, "open64_2"))
        return __open64_2(path, flags);
    if (!strcmp(how, "openat_2"))
        return __openat_2(AT_FDCWD, path, flags);
    if (!strcmp(how, "openat64_2"))
        return __openat64_2(AT_FDCWD, path, flags);
    /* The caller sends every name beginning with "open" here, so a misspelt one such as "openx"
       ends with 3, the same status as an unknown operation. */
    fprintf(stderr, "selftest child: unknown open %s\n", how);
    exit(3);
}

/* errno must still belong to the call that gave result, so callers run nothing that could change
   it in between. */
static void print_result(const char *what, long result)
{
    if (result < 0)
        printf("%s -1 errno=%d\n", what, errno);
    else
        printf("%s %ld\n", what, result);
}

/* "read 0x.. 0x..": the bytes a read moved, or what went wrong. */
static void print_read(const unsigned char *buf, long got)
{
    /* End of file prints as "read 0", which stays distinct from a zero byte, "read 0x00". */
    if (got <= 0) {
        print_result("read", got);
        return;
    }
    printf("read");
    for (long k = 0; k < got; k++)
        printf(" 0x%02x", buf[k]);
    printf("\n");
}

/* pread:P[:N] with each entry point's name, N bytes (1 unless given) at port P. */
static long positioned_read(const char *how, int fd, unsigned char *buf, size_t room,
                            const char *arg)
{
    char *rest;
    /* Base 0 accepts hex and decimal, and rest stops at the colon: "0x300:2" gives port 768 and
       count 2. */
    long long port = strtoll(arg, &rest, 0);
    size_t count = *rest == ':' ? (size_t)strtoul(rest + 1, NULL, 0) : 1;
    /* Keeps the read inside the caller's buffer, and keeps the _chk forms from aborting the
       process over a large N. */
    if (count > room)
        count = room;
    if (!strcmp(how, "pread"))
        return pread(fd, buf, count, (off_t)port);
    if (!strcmp(how, "pread64"))
        return pread64(fd, buf, count, (off64_t)port);
    if (!strcmp(how, "pread_chk"))
        return __pread_chk(fd, buf, count, (off_t)port, room);
    return __pread64_chk(fd, buf, count, (off64_t)port, room);
}

/* pwrite:P:V[,V...], also pwrite64. */
static long positioned_write(const char *how, int fd, const char *arg)
{
    char *p;
    long long port = strtoll(arg, &p, 0);
    unsigned char buf[16];
    size_t count = 0;
    /* p stands on the separator at the top of each pass, the colon first and commas later, and p +
       1 steps over it. "0x300:4,5" stores 4 and 5 with count 2; without a colon nothing is stored
       and a zero-length write is made. Values after the sixteenth are dropped. */
    while (*p && count < sizeof buf) {
        buf[count++] = (unsigned char)strtol(p + 1, &p, 0);
        if (*p != ',')
            break;
    }
    if (!strcmp(how, "pwrite"))
        return pwrite(fd, buf, count, (off_t)port);
    return pwrite64(fd, buf, count, (off64_t)port);
}

/* Checks that an ordinary file still behaves as one: after "abc" is written and the offset set to
   1, two bytes read back must be "bc". The steps are chained with ||, so the first failure skips
   the rest and returns 0. */
static int passthrough(const char *path)
{
    char back[4] = "";
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, "abc", 3) != 3 || lseek(fd, 1, SEEK_SET) != 1 ||
        read(fd, back, 2) != 2 || close(fd) != 0)
        return 0;
    return memcmp(back, "bc", 2) == 0;
}

/* One access with its own open, seek and close, which makes four trace lines. value is filled when
   write_it is 0 and sent otherwise. A failure ends the whole process with status 4. */
static void port_access(unsigned port, unsigned char *value, int write_it)
{
    int fd = open("/dev/port", O_RDWR);
    if (fd < 0 || lseek(fd, port, SEEK_SET) != (off_t)port ||
        (write_it ? write(fd, value, 1) : read(fd, value, 1)) != 1 || close(fd) != 0) {
        printf("access to 0x%x failed: errno=%d\n", port, errno);
        exit(4);
    }
}

/* Flips one bit by read, change and write back: "0x303:2:250" toggles mask 0x04 of port 0x303 250
   times. The lock spans both accesses; without that, another process could write between them and
   have its change overwritten. */
static void flip(const char *arg)
{
    unsigned port = 0, bit = 0, times = 0;
    sscanf(arg, "%i:%u:%u", &port, &bit, &times);
    for (unsigned i = 0; i < times; i++) {
        int lock = open("/dev/port", O_RDONLY | O_CLOEXEC);
        if (lock < 0 || flock(lock, LOCK_EX) != 0) {
            printf("lock failed: errno=%d\n", errno);
            exit(4);
        }
        unsigned char value;
        port_access(port, &value, 0);
        value ^= (unsigned char)(1u << bit);
        port_access(port, &value, 1);
        /* The lock belongs to this descriptor's open file, so closing it releases the lock. The
           closes inside port_access act on separate opens and leave it held. */
        close(lock);
    }
}

/* Runs the arguments as operations from left to right, with fd, lock_fd and start carried from one
   to the next. Failed port calls are printed and the list goes on, so the status is 0 unless an
   operation is unknown or a helper exits. */
int child(int argc, char **argv)
{
    /* Without a buffer, the lines printed so far survive when a signal kills the process. */
    setvbuf(stdout, NULL, _IONBF, 0);
    int fd = -1, lock_fd = -1;
    double start = now_ms();
    for (int i = 0; i < argc; i++) {
        char name[32];
        const char *arg = strchr(argv[i], ':');
        size_t len = arg ? (size_t)(arg - argv[i]) : strlen(argv[i]);
        if (len >= sizeof name)
            len = sizeof name - 1;
        memcpy(name, argv[i], len);
        name[len] = '\0';
        arg = arg ? arg + 1 : NULL;
        /* Worked out for every operation, even when the argument is a path or a list; those
           branches use arg itself. */
        long number = arg ? strtol(arg, NULL, 0) : 0;

        if (!strncmp(name, "open", 4)) {
            fd = port_open(name, arg ? (int)number : O_RDWR);
            if (fd < 0)
                printf("open -1 errno=%d\n", errno);
            else
                printf("open fd=%d\n", fd);
        } else if (!strncmp(name, "seek", 4)) {
            int whence = !strcmp(name, "seekcur") ? SEEK_CUR
                       : !strcmp(name, "seekend") ? SEEK_END : SEEK_SET;
            off_t to = lseek(fd, (off_t)number, whence);
            if (to < 0)
                printf("seek -1 errno=%d\n", errno);
            else
                printf("seek 0x%lx\n", (long)to);
        } else if (!strcmp(name, "read")) {
            unsigned char buf[16];
            size_t want = arg ? (size_t)number : 1;
            /* At most sixteen bytes are asked for, whatever the argument says. */
            print_read(buf, (long)read(fd, buf, want > sizeof buf ? sizeof buf : want));
        } else if (!strncmp(name, "pread", 5) && arg) {
            unsigned char buf[16];
            /* Without an argument the name does not match here and ends as an unknown operation. */
            print_read(buf, positioned_read(name, fd, buf, sizeof buf, arg));
        } else if (!strncmp(name, "pwrite", 6) && arg) {
            print_result("write", positioned_write(name, fd, arg));
        } else if (!strcmp(name, "write")) {
            unsigned char buf[16];
            size_t count = 0;
            /* strtol moves p to the character after the number and p++ then skips a comma. At the
               end of the string the break comes first, so p does not pass the terminator. No
               argument means a write of zero bytes. */
            for (char *p = (char *)arg; p && *p && count < sizeof buf; p++) {
                buf[count++] = (unsigned char)strtol(p, &p, 0);
                if (*p != ',')
                    break;
            }
            print_result("write", (long)write(fd, buf, count));
        } else if (!strcmp(name, "close")) {
            /* fd keeps its number, so a later operation can be tried on the closed descriptor. */
            print_result("close", close(fd));
        } else if (!strcmp(name, "closefd")) {
            close((int)number);
        } else if (!strcmp(name, "usleep")) {
            usleep((useconds_t)number);
        } else if (!strcmp(name, "nanosleep")) {
            /* tv_nsec must stay below one second: 1500000000 becomes 1 s and 500000000 ns. */
            struct timespec ts = {number / 1000000000L, number % 1000000000L};
            nanosleep(&ts, NULL);
        } else if (!strcmp(name, "clocksleep")) {
            struct timespec ts = {number / 1000000000L, number % 1000000000L};
            clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, NULL);
        } else if (!strcmp(name, "clockabs")) {
            struct timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            /* The carry is taken before tv_nsec is overwritten. With 900000000 ns on the clock and
               200000000 added, the seconds gain 1 and 100000000 ns remain. */
            ts.tv_sec += (ts.tv_nsec + number) / 1000000000L;
            ts.tv_nsec = (ts.tv_nsec + number) % 1000000000L;
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL);
        } else if (!strcmp(name, "pathopen")) {
            int other = open(arg, O_RDWR);
            printf("%s %s\n", arg, other < 0 ? "not opened" : "opened");
            if (other >= 0)
                close(other);
        } else if (!strcmp(name, "passthrough")) {
            printf("passthrough %s\n", passthrough(arg) ? "ok" : "broken");
        } else if (!strcmp(name, "clock")) {
            start = now_ms();
        } else if (!strcmp(name, "since") || !strcmp(name, "within")) {
            double elapsed = now_ms() - start;
            /* "since" wants at least the given milliseconds, "within" fewer. A miss prints the
               time measured instead of ok. */
            int good = name[0] == 's' ? elapsed >= number : elapsed < number;
            if (good)
                printf("%s ok\n", name);
            else
                printf("%s %.0f ms\n", name, elapsed);
        } else if (!strcmp(name, "alarm")) {
            struct sigaction sa;
            /* Zeroed flags leave SA_RESTART off, so a call the signal interrupts is not restarted. */
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = on_alarm;
            sigaction(SIGALRM, &sa, NULL);
            /* Milliseconds are split into seconds and microseconds, 1500 into 1 and 500000. The
               zero interval makes the timer fire once. */
            struct itimerval it = {{0, 0}, {number / 1000, (number % 1000) * 1000}};
            setitimer(ITIMER_REAL, &it, NULL);
        } else if (!strcmp(name, "nofile")) {
            struct rlimit limit = {(rlim_t)number, (rlim_t)number};
            /* The hard limit is lowered too, so an unprivileged process cannot raise it again
               later in the list. */
            setrlimit(RLIMIT_NOFILE, &limit);
        } else if (!strcmp(name, "wakeable")) {
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = on_alarm;
            /* Has to come before any hold the parent means to end with SIGUSR1, as the signal
               would otherwise kill the child. */
            sigaction(SIGUSR1, &sa, NULL);
        } else if (!strcmp(name, "lockopen")) {
            /* Kept apart from fd, so a list can hold the lock on one descriptor and make its
               accesses on another. */
            lock_fd = open("/dev/port", O_RDONLY | O_CLOEXEC);
            if (lock_fd < 0)
                printf("lockopen -1 errno=%d\n", errno);
            else
                printf("lockopen fd=%d\n", lock_fd);
        } else if (!strcmp(name, "flock")) {
            print_result("flock", flock(lock_fd, (int)number));
        } else if (!strcmp(name, "flockfd")) {
            print_result("flock", flock(fd, (int)number));
        } else if (!strcmp(name, "lockclose")) {
            print_result("lockclose", close(lock_fd));
        } else if (!strcmp(name, "flip")) {
            flip(arg);
        } else {
            fprintf(stderr, "selftest child: unknown operation %s\n", argv[i]);
            return 3;
        }
    }
    return 0;
}

