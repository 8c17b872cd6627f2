/* Several callers at once, each starting one command after the other, as lab
 * programs that share one board do; reports how many runs all of them
 * completed together per second.
 *
 *   together SECONDS CALLERS PROGRAM [ARGS...]
 *     <runs> <seconds> <runs per second>
 *
 * Every caller is a process of its own that starts PROGRAM (fork, exec, wait),
 * standard output on /dev/null, again and again until SECONDS have passed since
 * all callers were let go at once; the run under way at that moment is finished
 * and counted. The seconds reported run from the start to the end of the last
 * caller's last run. A run that does not exit with status 0 stops its caller,
 * and the whole measure ends with status 1 and the run's status on standard
 * error, so no figure is ever taken from failing runs. PROGRAM is also passed
 * as argv[0]. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* One caller: waits for the start, runs until the deadline, writes its count. */
static void caller(int start_fd, int count_fd, double seconds, char **argv)
{
    char go;
    if (read(start_fd, &go, 1) != 0)
        _exit(2);
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0)
        _exit(2);
    double deadline = now() + seconds;
    long runs = 0;
    while (now() < deadline) {
        pid_t pid = fork();
        if (pid < 0)
            _exit(2);
        if (pid == 0) {
            dup2(null_fd, 1);
            execv(argv[0], argv);
            _exit(127);
        }
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "together: %s ended with %s %d\n", argv[0],
                    WIFEXITED(status) ? "status" : "signal",
                    WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
            _exit(1);
        }
        runs++;
    }
    if (write(count_fd, &runs, sizeof runs) != (ssize_t)sizeof runs)
        _exit(2);
    _exit(0);
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: together SECONDS CALLERS PROGRAM [ARGS...]\n");
        return 2;
    }
    double seconds = atof(argv[1]);
    int callers = atoi(argv[2]);
    if (seconds <= 0 || callers < 1) {
        fprintf(stderr, "together: SECONDS and CALLERS must be positive\n");
        return 2;
    }
    int start[2], counts[2];
    if (pipe(start) != 0 || pipe(counts) != 0) {
        perror("together: pipe");
        return 2;
    }
    for (int i = 0; i < callers; i++) {
        pid_t pid = fork();
        if (pid < 0) {
            perror("together: fork");
            return 2;
        }
        if (pid == 0) {
            close(start[1]);
            close(counts[0]);
            caller(start[0], counts[1], seconds, argv + 3);
        }
    }
    close(start[0]);
    close(counts[1]);
    double began = now();
    close(start[1]); /* every caller's read returns: they start together */
    int failed = 0;
    for (int i = 0; i < callers; i++) {
        int status;
        if (wait(&status) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed = 1;
    }
    double took = now() - began;
    long total = 0, runs;
    while (read(counts[0], &runs, sizeof runs) == (ssize_t)sizeof runs)
        total += runs;
    if (failed)
        return 1;
    printf("%ld %.3f %.1f\n", total, took, (double)total / took);
    return 0;
}
