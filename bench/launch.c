/* Runs one command many times in a row, in one of two loops, and reports on
 * one line what the loop measured. Time and memory are separate loops because
 * watching the memory of a run slows it down.
 *
 *   launch time RUNS PROGRAM [ARGS...]
 *     <microseconds per run>
 *   The wall time covers the whole loop (fork, exec, run, wait), which is what
 *   a caller that starts one driver per board operation pays. Nothing else
 *   happens in this loop.
 *
 *   launch memory RUNS PROGRAM [ARGS...]
 *     <peak RSS: median smallest largest>
 *     <VmHWM: median smallest largest> <ru_maxrss: median smallest largest>
 *     <runs whose peak came before the exit> <largest such excess>
 *   (all memory in KB). Each run is traced. Its peak resident set is counted
 *   from its page tables (the Rss line of /proc/PID/smaps_rollup, which walks
 *   them and is exact to the page), at the exit of the program, when it has
 *   called exit but still holds all its memory, and also just before every
 *   call that could give memory back (munmap, mremap, madvise, brk, shmdt, and
 *   an mmap with MAP_FIXED over what may already be mapped): between two such
 *   calls the resident set can only grow, so the largest of these counts is
 *   the run's peak. The kernel's own figures, VmHWM from /proc/PID/status at
 *   the exit and wait4()'s ru_maxrss, are reported beside it for comparison
 *   only: the kernel keeps its resident-page counters per CPU and reads them
 *   approximately, so those figures move by steps of up to the counters'
 *   batch (tens of pages) with no change in what the program touched. The
 *   last two fields tell whether the peak ever lay before the exit.
 *
 * In both loops the command's standard output goes to /dev/null, and any run
 * that does not exit with status 0 stops the loop with status 1, so no figure
 * is ever taken from failing runs. PROGRAM is also passed as argv[0]. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__)
#define LAUNCH_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define LAUNCH_AUDIT_ARCH AUDIT_ARCH_AARCH64
#else
#error "launch: add the audit architecture of this machine"
#endif

static int by_value(const void *a, const void *b)
{
    long x = *(const long *)a, y = *(const long *)b;
    return (x > y) - (x < y);
}

/* The sorted figures of one loop: "median smallest largest". */
static void print_spread(long *v, long runs, const char *end)
{
    qsort(v, (size_t)runs, sizeof *v, by_value);
    printf("%ld %ld %ld%s", v[runs / 2], v[0], v[runs - 1], end);
}

static int null_fd;

/* The forked child: standard output to /dev/null, then PROGRAM. */
static void start(char **argv, int traced)
{
    dup2(null_fd, 1);
    close(null_fd);
    if (traced) {
        /* Stop until the tracer has set its options; the filter goes in only
         * after that, since a traced call with no tracer watching for it
         * would fail instead of stopping. */
        if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0 || raise(SIGSTOP) != 0) {
            perror("launch: cannot be traced");
            _exit(126);
        }
        /* Stop before every call that can unmap pages. An mmap stops only
         * with MAP_FIXED (MAP_FIXED_NOREPLACE never replaces anything). */
        struct sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, LAUNCH_AUDIT_ARCH, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_munmap, 5, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_mremap, 4, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_madvise, 3, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_brk, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_shmdt, 1, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_mmap, 1, 4),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
            /* mmap: the low word of its flags argument */
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[3])),
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, MAP_FIXED, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog prog = {sizeof code / sizeof code[0], code};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
            perror("launch: cannot install the stop before unmapping calls");
            _exit(126);
        }
    }
    execv(argv[0], argv);
    _exit(127);
}

/* The number after NAME in the /proc file PATH, in KB, or -1. */
static long proc_kb(const char *path, const char *name)
{
    char text[4096];
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    size_t used = 0;
    ssize_t got;
    while (used < sizeof text - 1 &&
           (got = read(fd, text + used, sizeof text - 1 - used)) > 0)
        used += (size_t)got;
    close(fd);
    text[used] = '\0';
    size_t len = strlen(name);
    for (char *line = text; line != NULL; line = strchr(line, '\n')) {
        if (*line == '\n')
            line++;
        if (strncmp(line, name, len) == 0)
            return strtol(line + len, NULL, 10);
    }
    return -1;
}

static long rss_now(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/smaps_rollup", (int)pid);
    return proc_kb(path, "Rss:");
}

static int failed(const char *program, long run, int status)
{
    fprintf(stderr, "launch: %s failed in run %ld (wait status 0x%x)\n",
            program, run, (unsigned)status);
    return 1;
}

static int time_loop(long runs, char **argv)
{
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (long i = 0; i < runs; i++) {
        pid_t pid = fork();
        if (pid < 0) {
            perror("launch: fork");
            return 1;
        }
        if (pid == 0)
            start(argv, 0);
        int status;
        if (waitpid(pid, &status, 0) != pid) {
            perror("launch: waitpid");
            return 1;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return failed(argv[0], i + 1, status);
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double us = ((double)(t1.tv_sec - t0.tv_sec) * 1e6 +
                 (double)(t1.tv_nsec - t0.tv_nsec) / 1e3) / (double)runs;
    printf("%.1f\n", us);
    return 0;
}

/* One traced run: its peak and exit figures, and its wait status. */
struct traced_run {
    long peak, at_exit, hwm, maxrss;
    int status;
};

static int trace_one(char **argv, struct traced_run *r)
{
    pid_t pid = fork();
    if (pid < 0) {
        perror("launch: fork");
        return -1;
    }
    if (pid == 0)
        start(argv, 1);
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) ||
        WSTOPSIG(status) != SIGSTOP) {
        fprintf(stderr, "launch: the traced child did not stop (wait status 0x%x)\n",
                (unsigned)status);
        kill(pid, SIGKILL);
        waitpid(pid, NULL, 0);
        return -1;
    }
    long options = PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC |
                   PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)options) != 0) {
        perror("launch: PTRACE_SETOPTIONS");
        kill(pid, SIGKILL);
        waitpid(pid, NULL, 0);
        return -1;
    }
    r->peak = r->at_exit = r->hwm = -1;
    int deliver = 0;
    for (;;) {
        if (ptrace(PTRACE_CONT, pid, NULL, (void *)(long)deliver) != 0 && errno != ESRCH) {
            perror("launch: PTRACE_CONT");
            kill(pid, SIGKILL);
        }
        struct rusage ru;
        if (wait4(pid, &status, 0, &ru) != pid) {
            perror("launch: wait4");
            return -1;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            r->maxrss = ru.ru_maxrss;
            break;
        }
        deliver = 0;
        int event = status >> 16;
        if (event == PTRACE_EVENT_SECCOMP || event == PTRACE_EVENT_EXIT) {
            long kb = rss_now(pid);
            if (kb < 0) {
                fprintf(stderr, "launch: cannot read the resident set of %s\n", argv[0]);
                kill(pid, SIGKILL);
                continue;
            }
            if (kb > r->peak)
                r->peak = kb;
            if (event == PTRACE_EVENT_EXIT) {
                char path[64];
                snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
                r->at_exit = kb;
                r->hwm = proc_kb(path, "VmHWM:");
            }
        } else if (event == 0 && WSTOPSIG(status) != SIGTRAP) {
            deliver = WSTOPSIG(status); /* the program's own signal: pass it on */
        }
    }
    r->status = status;
    if (r->at_exit < 0 || r->hwm < 0) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            fprintf(stderr, "launch: %s exited without its exit being seen\n", argv[0]);
        r->status = status ? status : 1 << 8;
    }
    return 0;
}

static int memory_loop(long runs, char **argv)
{
    long *peak = malloc((size_t)runs * 3 * sizeof *peak);
    if (peak == NULL) {
        fputs("launch: out of memory\n", stderr);
        return 2;
    }
    long *hwm = peak + runs, *maxrss = hwm + runs;
    long early = 0, excess = 0;
    for (long i = 0; i < runs; i++) {
        struct traced_run r;
        if (trace_one(argv, &r) != 0)
            return 1;
        if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0)
            return failed(argv[0], i + 1, r.status);
        peak[i] = r.peak;
        hwm[i] = r.hwm;
        maxrss[i] = r.maxrss;
        if (r.peak > r.at_exit) {
            early++;
            if (r.peak - r.at_exit > excess)
                excess = r.peak - r.at_exit;
        }
    }
    print_spread(peak, runs, " ");
    print_spread(hwm, runs, " ");
    print_spread(maxrss, runs, " ");
    printf("%ld %ld\n", early, excess);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 4 || (strcmp(argv[1], "time") != 0 && strcmp(argv[1], "memory") != 0)) {
        fputs("usage: launch time|memory RUNS PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    char *end;
    long runs = strtol(argv[2], &end, 10);
    if (*end != '\0' || runs < 1) {
        fputs("launch: RUNS must be a positive number\n", stderr);
        return 2;
    }
    null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0) {
        perror("launch: /dev/null");
        return 2;
    }
    return argv[1][0] == 't' ? time_loop(runs, argv + 3) : memory_loop(runs, argv + 3);
}
