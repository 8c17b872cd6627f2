/* Runs one command many times in a row and reports, on one line,
 *   <microseconds per run> <median peak RSS> <smallest> <largest>   (RSS in KB)
 * The wall time covers the whole loop (fork, exec, run, wait), which is what a
 * caller that starts one driver per board operation pays. The peak resident
 * memory of each run comes from wait4()'s rusage. It moves by a few hundred KB
 * from run to run with address-space randomisation (with randomisation off,
 * every run gives the same figure), so the median over many runs is the figure
 * to compare; the smallest and largest show the spread. The command's standard
 * output goes to /dev/null; any run that does not exit with status 0 stops
 * the loop with status 1, so no figure is ever taken from failing runs.
 *
 * Usage: launch RUNS PROGRAM [ARGS...]   (PROGRAM is also passed as argv[0])
 *
 * A forked child's peak RSS also counts the pages it held before exec (its
 * copy of this launcher), so the launcher is kept small and is the same for
 * every row. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int by_value(const void *a, const void *b)
{
    long x = *(const long *)a, y = *(const long *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fputs("usage: launch RUNS PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    long runs = strtol(argv[1], NULL, 10);
    if (runs < 1) {
        fputs("launch: RUNS must be a positive number\n", stderr);
        return 2;
    }
    int null = open("/dev/null", O_WRONLY);
    if (null < 0) {
        perror("launch: /dev/null");
        return 2;
    }

    long *rss = malloc((size_t)runs * sizeof *rss);
    if (rss == NULL) {
        fputs("launch: out of memory\n", stderr);
        return 2;
    }
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (long i = 0; i < runs; i++) {
        pid_t pid = fork();
        if (pid < 0) {
            perror("launch: fork");
            return 1;
        }
        if (pid == 0) {
            dup2(null, 1);
            close(null);
            execv(argv[2], argv + 2);
            _exit(127);
        }
        int status;
        struct rusage ru;
        if (wait4(pid, &status, 0, &ru) != pid) {
            perror("launch: wait4");
            return 1;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "launch: %s failed in run %ld (wait status 0x%x)\n",
                    argv[2], i + 1, (unsigned)status);
            return 1;
        }
        rss[i] = ru.ru_maxrss;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);

    double us = ((double)(t1.tv_sec - t0.tv_sec) * 1e6 +
                 (double)(t1.tv_nsec - t0.tv_nsec) / 1e3) / (double)runs;
    qsort(rss, (size_t)runs, sizeof *rss, by_value);
    printf("%.1f %ld %ld %ld\n", us, rss[runs / 2], rss[0], rss[runs - 1]);
    return 0;
}
