/* kdr_caller: how a C program calls the KDR board drivers.
 *
 * A caller starts kdrio (or kdriof) once per board operation, with the
 * function name and up to two numbers, and reads back one line.  This file
 * shows the pieces a real caller needs:
 *
 *   - run_driver(): start the program, collect its result line and its
 *     failure report, and classify the end of the run (a line, no line, a
 *     failure with exit status 1, or death by a signal);
 *   - the kdriof result-file protocol: choose the directory of the result
 *     file through the program path, run, wait, and only then read
 *     fdll32.txt, and only after a normal end;
 *   - parse_integer(), parse_real(): read the line, always with a full stop,
 *     whatever locale the caller itself runs in;
 *   - driver_environment(): hand the driver a numeric locale whose decimal
 *     mark is the full stop, so that the numbers the caller formats are read
 *     back correctly;
 *   - the in-band answers to a number out of range (-777, -777.00000, the
 *     empty line, and -7.49576 from ead), which are not failures.
 *
 * Usage:
 *   kdr_caller [KDRIO KDRIOF]          run a short tour of the board (the
 *                                      programs default to kdrio and kdriof)
 *   kdr_caller --one PROGRAM ARGS...   run one command of kdrio or kdriof
 *                                      (PROGRAM's base name tells which)
 * A program given without a slash is looked up through PATH, as a shell
 * does.  The exit status is 1 when a program could not be run at all.
 *
 * Build: cc -o kdr_caller kdr_caller.c
 */
#define _GNU_SOURCE /* strtod_l, execvpe */
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

enum kind { KIND_INTEGER, KIND_REAL, KIND_TEXT };

/* The result kind of every function; each std twin has its function's kind. */
static const struct {
    const char *name;
    enum kind kind;
} kinds[] = {
    {"ea", KIND_INTEGER},  {"nea", KIND_TEXT},   {"ead", KIND_REAL},
    {"nead", KIND_TEXT},   {"sa", KIND_INTEGER}, {"nsa", KIND_TEXT},
    {"rsa", KIND_INTEGER}, {"sad", KIND_REAL},   {"nsad", KIND_TEXT},
    {"rsad", KIND_REAL},   {"eb", KIND_INTEGER}, {"neb", KIND_TEXT},
    {"sb", KIND_INTEGER},  {"nsb", KIND_TEXT},   {"rsb", KIND_INTEGER},
    {"titre", KIND_TEXT},  {"detail", KIND_TEXT},
};

struct kind_entry {
    int found;        /* 0 when the name is none of the 34 function names */
    enum kind kind;
    const char *base; /* the name without a "std" prefix */
};

static struct kind_entry lookup_kind(const char *name)
{
    struct kind_entry e = {0, KIND_TEXT, name};
    if (strncmp(name, "std", 3) == 0)
        e.base = name + 3;
    for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; i++)
        if (strcmp(e.base, kinds[i].name) == 0) {
            e.found = 1;
            e.kind = kinds[i].kind;
        }
    return e;
}

enum outcome {
    OUT_LINE,    /* normal end, one result line */
    OUT_NO_LINE, /* normal end, nothing written: the function name is unknown */
    OUT_FAILED,  /* exit status 1, after a failure report on standard error */
    OUT_KILLED,  /* killed by a signal, after a failure report */
    OUT_NOT_RUN, /* the program could not be started or behaved unexpectedly */
};

struct run {
    enum outcome outcome;
    int code;             /* exit status, or the signal number for OUT_KILLED */
    char line[256];       /* the result line without its line feed (at most 128 bytes) */
    char report[2048];    /* standard error as written: the failure report */
    char class_name[64];  /* from the report's first line, e.g. EInOutError */
    const char *message;  /* the report's second line, inside report[] */
};

/* The C locale, for reading and writing numbers with a full stop whatever
 * setlocale() has made of the caller's own locale. */
static locale_t c_numeric;

/* The driver reads numbers with the decimal mark of its locale.  This caller
 * writes them with a full stop, so the driver gets LC_NUMERIC=C.  LC_ALL would
 * override that, so it is dropped; its value moves to LC_CTYPE so that the
 * failure reports keep the character set the user chose. */
static char **driver_environment(void)
{
    static char numeric[] = "LC_NUMERIC=C";
    static char ctype[256];
    size_t n = 0;
    while (environ[n])
        n++;
    char **env = calloc(n + 3, sizeof *env);
    if (!env)
        return NULL;
    const char *all = getenv("LC_ALL");
    int ctype_from_all = all && *all && strlen(all) < sizeof ctype - 10;
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        if (strncmp(environ[i], "LC_ALL=", 7) == 0 ||
            strncmp(environ[i], "LC_NUMERIC=", 11) == 0 ||
            (ctype_from_all && strncmp(environ[i], "LC_CTYPE=", 9) == 0))
            continue;
        env[k++] = environ[i];
    }
    env[k++] = numeric;
    if (ctype_from_all) {
        snprintf(ctype, sizeof ctype, "LC_CTYPE=%s", all);
        env[k++] = ctype;
    }
    env[k] = NULL;
    return env;
}

/* Reads a descriptor to its end into buf (NUL-terminated, cut to size). */
static size_t read_all(int fd, char *buf, size_t size)
{
    size_t used = 0;
    char scratch[512];
    for (;;) {
        ssize_t got = read(fd, scratch, sizeof scratch);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        size_t keep = (size_t)got;
        if (keep > size - 1 - used)
            keep = size - 1 - used;
        memcpy(buf + used, scratch, keep);
        used += keep;
    }
    buf[used] = '\0';
    return used;
}

/* Splits "Exception CLASS dans le module PROGRAM dans ADDRESS.\nMESSAGE\n". */
static void parse_report(struct run *r)
{
    r->class_name[0] = '\0';
    r->message = "";
    if (sscanf(r->report, "Exception %63s dans le module", r->class_name) != 1)
        r->class_name[0] = '\0';
    char *nl = strchr(r->report, '\n');
    if (nl) {
        r->message = nl + 1;
        char *end = strchr(nl + 1, '\n');
        if (end)
            *end = '\0';
    }
}

/* Runs PROGRAM with argument vector argv (argv[0] is the program path that
 * the driver sees: kdriof places its result file by it).  For kdrio, pass
 * want_stdout = 1 and the line comes from standard output; for kdriof, pass
 * want_stdout = 0 and read the result file afterwards.  Each run waits for
 * the program to end: a result is complete only then. */
static void run_driver(const char *program, char *const argv[], int want_stdout,
                       struct run *r)
{
    memset(r, 0, sizeof *r);
    r->outcome = OUT_NOT_RUN;
    r->message = "";
    int out[2], err[2];
    if (pipe(out) != 0)
        return;
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    char **env = driver_environment();
    pid_t pid = env ? fork() : -1;
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        execvpe(program, argv, env);
        /* Standard error is the report pipe: the reason reaches the caller. */
        fprintf(stderr, "%s: %s\n", program, strerror(errno));
        _exit(127);
    }
    free(env);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return;
    }
    /* A run writes at most one short line and one report of at most 1024
     * bytes, far below a pipe's capacity: reading one pipe after the other
     * cannot block the program. */
    size_t output_size = read_all(out[0], r->line, sizeof r->line);
    read_all(err[0], r->report, sizeof r->report);
    close(out[0]);
    close(err[0]);
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return;

    if (WIFSIGNALED(status)) {
        r->outcome = OUT_KILLED;
        r->code = WTERMSIG(status);
        parse_report(r);
        return;
    }
    r->code = WEXITSTATUS(status);
    if (r->code == 1 && r->report[0] != '\0') {
        r->outcome = OUT_FAILED;
        parse_report(r);
        return;
    }
    if (r->code != 0)
        return; /* 127: not started */
    if (!want_stdout)
        return; /* the caller reads the result file now */
    if (output_size == 0) {
        r->outcome = OUT_NO_LINE;
        return;
    }
    if (r->line[output_size - 1] != '\n')
        return; /* a result line always ends with a line feed */
    r->line[output_size - 1] = '\0';
    r->outcome = OUT_LINE;
}

/* Reads kdriof's result file after a normal end: one line, or an empty file
 * when the function name matched nothing.  After a failure the file is not a
 * result (it may be empty, or still hold an earlier run's line), so it is
 * read only when the run ended with status 0. */
static void read_result_file(const char *dir, struct run *r)
{
    if (r->outcome != OUT_NOT_RUN || r->code != 0)
        return;
    char path[4096];
    snprintf(path, sizeof path, "%s/fdll32.txt", dir);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    size_t size = read_all(fd, r->line, sizeof r->line);
    close(fd);
    if (size == 0) {
        r->outcome = OUT_NO_LINE;
        return;
    }
    if (r->line[size - 1] != '\n')
        return;
    r->line[size - 1] = '\0';
    r->outcome = OUT_LINE;
}

/* An integer line: optional minus sign and digits, nothing else. */
static int parse_integer(const char *line, long *value)
{
    char *end;
    errno = 0;
    *value = strtol(line, &end, 10);
    return errno == 0 && end != line && *end == '\0';
}

/* A real line: blanks, then a number with a full stop.  strtod_l with the C
 * locale reads the full stop even when the caller runs under a locale whose
 * decimal mark is the comma. */
static int parse_real(const char *line, double *value)
{
    char *end;
    while (*line == ' ')
        line++;
    errno = 0;
    *value = strtod_l(line, &end, c_numeric);
    return errno == 0 && end != line && *end == '\0';
}

/* Formats a number for the command line with a full stop, to match the
 * LC_NUMERIC=C that driver_environment() gives the driver. */
static void format_number(double value, char *out, size_t size)
{
    locale_t previous = uselocale(c_numeric);
    snprintf(out, size, "%.10g", value);
    uselocale(previous);
}

static const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

/* Runs that never reached a driver: a wrong program name or path. */
static int runs_not_started;

/* Prints what a run answered, telling an in-band answer from a failure. */
static void describe(const char *label, const char *function, const struct run *r)
{
    printf("%s -> ", label);
    switch (r->outcome) {
    case OUT_NOT_RUN:
        runs_not_started++;
        if (r->code == 127 && r->report[0] != '\0')
            printf("the program could not be run: %s", r->report);
        else
            printf("the program could not be run (status %d)\n", r->code);
        return;
    case OUT_FAILED:
        printf("failed, exit status 1: %s: %s\n", r->class_name, r->message);
        return;
    case OUT_KILLED:
        printf("killed by signal %d (%s): %s: %s\n", r->code,
               r->code == SIGFPE    ? "SIGFPE"
               : r->code == SIGINT  ? "SIGINT"
               : r->code == SIGQUIT ? "SIGQUIT"
                                    : "other",
               r->class_name, r->message);
        return;
    case OUT_NO_LINE:
        printf("no line: %s is not a function name\n", function);
        return;
    case OUT_LINE:
        break;
    }
    struct kind_entry k = lookup_kind(function);
    if (!k.found) {
        printf("unexpected line \"%s\"\n", r->line);
        return;
    }
    long integer;
    double real;
    const char *text = r->line;
    while (*text == ' ')
        text++; /* a real is right-aligned in 10 bytes */
    switch (k.kind) {
    case KIND_INTEGER:
        if (!parse_integer(r->line, &integer))
            printf("malformed integer \"%s\"\n", r->line);
        /* sb answers its action, so an action of -777 would come back as
         * -777; nothing here passes one. */
        else if (integer == -777)
            printf("out of range (-777)\n");
        else
            printf("integer %ld\n", integer);
        break;
    case KIND_REAL:
        if (!parse_real(r->line, &real))
            printf("malformed real \"%s\"\n", r->line);
        else if (real == -777.0)
            printf("out of range (%s)\n", text);
        else if (strcmp(k.base, "ead") == 0 && real < 0)
            /* ead scales -777 like a reading: -7.49576 */
            printf("out of range (%s)\n", text);
        else
            printf("real %s\n", text);
        break;
    case KIND_TEXT:
        if (r->line[0] == '\0')
            printf("out of range (empty line)\n");
        else
            printf("text \"%s\"\n", r->line);
        break;
    }
}

/* kdrio FUNCTION [N1 [N2]]. */
static void kdrio(const char *program, const char *function, const char *n1,
                  const char *n2, struct run *r)
{
    char *argv[] = {(char *)program, (char *)function, (char *)n1, (char *)n2, NULL};
    run_driver(program, argv, 1, r);
}

/* kdriof FUNCTION [N1 [N2]], with the result file in dir: the program path
 * handed to kdriof is dir/kdriof, whatever the executable's own location,
 * and kdriof writes fdll32.txt beside that path.  One directory per caller
 * keeps two callers from truncating each other's file. */
static void kdriof(const char *program, const char *dir, const char *function,
                   const char *n1, const char *n2, struct run *r)
{
    char argv0[4096];
    snprintf(argv0, sizeof argv0, "%s/kdriof", dir);
    char *argv[] = {argv0, (char *)function, (char *)n1, (char *)n2, NULL};
    run_driver(program, argv, 0, r);
    read_result_file(dir, r);
}

static int tour(const char *kdrio_path, const char *kdriof_path)
{
    struct run r;
    static const char *const commands[][3] = {
        {"titre", NULL, NULL}, {"ea", "0", NULL},     {"ead", "0", NULL},
        {"nea", "0", NULL},    {"nead", "3", NULL},   {"eb", "0", NULL},
        {"eb", "1", NULL},     {"sb", "3", "1"},      {"sb", "3", "2"},
        {"stdsa", "0", "255"}, {"ea", "9", NULL},     {"ead", "9", NULL},
        {"nea", "9", NULL},    {"rsad", NULL, NULL},  {"EA", "0", NULL},
        {"ea", "x", NULL},     {"rsa", "1e19", NULL},
    };
    for (size_t i = 0; i < sizeof commands / sizeof commands[0]; i++) {
        char label[128];
        snprintf(label, sizeof label, "kdrio %s%s%s%s%s", commands[i][0],
                 commands[i][1] ? " " : "", commands[i][1] ? commands[i][1] : "",
                 commands[i][2] ? " " : "", commands[i][2] ? commands[i][2] : "");
        kdrio(kdrio_path, commands[i][0], commands[i][1], commands[i][2], &r);
        describe(label, commands[i][0], &r);
    }

    /* A voltage computed by the caller, written with a full stop. */
    char volts[64];
    format_number(4.5, volts, sizeof volts);
    kdrio(kdrio_path, "sad", "0", volts, &r);
    char label[128];
    snprintf(label, sizeof label, "kdrio sad 0 %s", volts);
    describe(label, "sad", &r);

    /* kdriof: a private directory for the result file. */
    char dir[] = "/tmp/kdr_caller.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 1;
    }
    kdriof(kdriof_path, dir, "ead", "0", NULL, &r);
    describe("kdriof ead 0", "ead", &r);
    kdriof(kdriof_path, dir, "nea", "9", NULL, &r);
    describe("kdriof nea 9", "nea", &r);
    kdriof(kdriof_path, dir, "neb", "15", NULL, &r);
    describe("kdriof neb 15", "neb", &r);
    /* After a failure, fdll32.txt still holds "NEB15" from the run before:
     * read_result_file() does not take it for this run's answer. */
    kdriof(kdriof_path, dir, "neb", "x", NULL, &r);
    describe("kdriof neb x", "neb", &r);

    char path[4096];
    snprintf(path, sizeof path, "%s/fdll32.txt", dir);
    unlink(path);
    rmdir(dir);
    return runs_not_started > 0;
}

int main(int argc, char **argv)
{
    /* Like most programs, adopt the user's locale; numbers still cross the
     * driver's command line and result line with a full stop. */
    setlocale(LC_ALL, "");
    c_numeric = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    if (c_numeric == (locale_t)0) {
        perror("newlocale");
        return 1;
    }
    if (argc >= 4 && strcmp(argv[1], "--one") == 0) {
        const char *program = argv[2];
        const char *function = argv[3];
        const char *n1 = argc > 4 ? argv[4] : NULL;
        const char *n2 = argc > 5 ? argv[5] : NULL;
        struct run r;
        if (strcmp(base_name(program), "kdriof") == 0) {
            char dir[] = "/tmp/kdr_caller.XXXXXX";
            if (!mkdtemp(dir)) {
                perror("mkdtemp");
                return 1;
            }
            kdriof(program, dir, function, n1, n2, &r);
            char path[4096];
            snprintf(path, sizeof path, "%s/fdll32.txt", dir);
            unlink(path);
            rmdir(dir);
        } else {
            kdrio(program, function, n1, n2, &r);
        }
        char label[256];
        snprintf(label, sizeof label, "%s %s%s%s%s%s", base_name(program), function,
                 n1 ? " " : "", n1 ? n1 : "", n2 ? " " : "", n2 ? n2 : "");
        describe(label, function, &r);
        return r.outcome == OUT_LINE || r.outcome == OUT_NO_LINE ? 0 : 1;
    }
    if (argc == 1)
        return tour("kdrio", "kdriof");
    if (argc != 3) {
        fprintf(stderr, "usage: kdr_caller [KDRIO KDRIOF]\n"
                        "       kdr_caller --one PROGRAM FUNCTION [N1 [N2]]\n");
        return 2;
    }
    return tour(argv[1], argv[2]);
}
