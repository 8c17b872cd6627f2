/* The loops that kdr is measured against (bench/kdr.sh), run under kdrsim:
 *
 *   kdr_loops session SECONDS PROGRAM [ARGS...]
 *     a peer of PROGRAM (kdr session): writes "sb 3 1", waits for its answer
 *     line, and again, until SECONDS have passed; every answer must be "ok 1".
 *   kdr_loops digital SECONDS
 *     the port accesses of one scan of eb0-15 (eight reads of port 0x304 and
 *     eight of 0x314) on one open descriptor of /dev/port, again and again.
 *   kdr_loops analog SECONDS
 *     those of one scan of ead0: the select written to 0x300, a read of 0x301,
 *     the settling pause of 1 ms, the reading from 0x301; with the timer slack
 *     at its least, as kdr sets it.
 *
 * Each prints "<operations or scans> <seconds> <per second>"; a failure stops
 * the loop with status 1 and a message, so no figure comes from failing runs. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void fail(const char *what)
{
    fprintf(stderr, "kdr_loops: %s: %s\n", what, strerror(errno));
    exit(1);
}

static void report(long count, double start, double end)
{
    printf("%ld %.3f %.1f\n", count, end - start, (double)count / (end - start));
}

static int port_device(void)
{
    int descriptor = open("/dev/port", O_RDWR | O_CLOEXEC);
    if (descriptor == -1) fail("/dev/port");
    return descriptor;
}

static void get(int descriptor, unsigned char *byte, off_t port)
{
    if (pread(descriptor, byte, 1, port) != 1) fail("pread");
}

static void put(int descriptor, unsigned char byte, off_t port)
{
    if (pwrite(descriptor, &byte, 1, port) != 1) fail("pwrite");
}

static int digital(double seconds)
{
    int device = port_device();
    unsigned char byte;
    long scans = 0;
    double start = now(), end;
    do {
        for (int i = 0; i < 8; ++i) get(device, &byte, 0x304);
        for (int i = 0; i < 8; ++i) get(device, &byte, 0x314);
        ++scans;
    } while ((end = now()) < start + seconds);
    report(scans, start, end);
    return 0;
}

static int analog(double seconds)
{
    prctl(PR_SET_TIMERSLACK, 1UL);
    int device = port_device();
    unsigned char byte;
    long scans = 0;
    double start = now(), end;
    do {
        put(device, 0x08, 0x300);
        get(device, &byte, 0x301);
        usleep(1000);
        get(device, &byte, 0x301);
        ++scans;
    } while ((end = now()) < start + seconds);
    report(scans, start, end);
    return 0;
}

static int session(double seconds, char **command)
{
    int requests[2], answers[2];
    if (pipe(requests) == -1 || pipe(answers) == -1) fail("pipe");
    pid_t child = fork();
    if (child == -1) fail("fork");
    if (child == 0) {
        dup2(requests[0], 0);
        dup2(answers[1], 1);
        close(requests[0]), close(requests[1]), close(answers[0]), close(answers[1]);
        execv(command[0], command);
        fail(command[0]);
    }
    close(requests[0]);
    close(answers[1]);
    static const char request[] = "sb 3 1\n", expected[] = "ok 1\n";
    char answer[64];
    long operations = 0;
    double start = now(), end;
    do {
        if (write(requests[1], request, sizeof request - 1) != (ssize_t)(sizeof request - 1)) fail("request");
        size_t got = 0;
        while (got == 0 || answer[got - 1] != '\n') {
            ssize_t count = read(answers[0], answer + got, sizeof answer - got);
            if (count <= 0 || (got += (size_t)count) == sizeof answer) fail("answer");
        }
        if (got != sizeof expected - 1 || memcmp(answer, expected, got) != 0) {
            fprintf(stderr, "kdr_loops: answer %.*s", (int)got, answer);
            return 1;
        }
        ++operations;
    } while ((end = now()) < start + seconds);
    close(requests[1]);
    int status;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "kdr_loops: the session ended with status 0x%x\n", status);
        return 1;
    }
    report(operations, start, end);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc >= 4 && !strcmp(argv[1], "session")) return session(atof(argv[2]), argv + 3);
    if (argc == 3 && !strcmp(argv[1], "digital")) return digital(atof(argv[2]));
    if (argc == 3 && !strcmp(argv[1], "analog")) return analog(atof(argv[2]));
    fprintf(stderr, "usage: kdr_loops session SECONDS PROGRAM [ARGS...] | digital SECONDS | analog SECONDS\n");
    return 2;
}
