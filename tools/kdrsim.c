/* libkdrsim: a simulated KDR board behind "/dev/port", loaded with LD_PRELOAD.
 *
 * The drivers reach the board only by opening "/dev/port", seeking to a port
 * number, reading or writing bytes and closing the device again, and they pause
 * between the two reads of an analog input.  This library takes over exactly
 * those calls for the path "/dev/port" (and the descriptors it hands out for
 * it) and for the pauses; everything else goes to the C library untouched.
 *
 * Environment (read at the first call taken over, never before):
 *   KDRSIM_BOARD  board file: initial port bytes, scripted reads, injected
 *                 failures and holds (see README.md)
 *   KDRSIM_TRACE  file that receives one line per access (appended)
 *   KDRSIM_STATE  file holding the 65536 port bytes across runs
 *   KDRSIM_PROBE  if set when the library loads: print "kdrsim active" and
 *                 exit 0 before the program's main runs
 *
 * Everything the library does itself (trace, board, state, the descriptor it
 * hands out) goes through raw system calls, so nothing of it comes back here.
 */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define PORT_COUNT 65536
#define MAX_FDS 1024         /* simulated descriptors must be below this */
#define MAX_SCRIPT 65536     /* scripted read values over the whole board file */
#define MAX_RULES 256        /* fail and hold lines */
#define TRACE_FD_FLOOR 700   /* trace descriptor kept out of the program's way */
#define SIM_EXIT 97          /* exit status of a broken board, trace or state file */

enum step { OPEN, SEEK, READ, WRITE, CLOSE, PAUSE, STEP_COUNT };
static const char *const step_names[STEP_COUNT] = {
    "open", "seek", "read", "write", "close", "pause"};

enum rule_kind { FAIL_ERRNO, FAIL_SHORT, HOLD };
struct rule {
    unsigned char kind;
    unsigned char step;
    unsigned long nth;   /* 1-based occurrence of the step in this run */
    unsigned long value; /* errno for FAIL_ERRNO, milliseconds for HOLD */
};

struct sim_fd {
    unsigned char open;
    unsigned char accmode; /* O_RDONLY, O_WRONLY or O_RDWR as opened */
    long long offset;      /* the port of the next transfer */
};

static int ready;
static int trace_fd = -1;
static const char *state_path;
static unsigned char ports[PORT_COUNT];
static struct sim_fd fds[MAX_FDS];
static unsigned long counts[STEP_COUNT];
static struct rule rules[MAX_RULES];
static unsigned rule_count;

/* Scripted reads: per port, a chain of values in board-file order.
 * script_head[p] and script_next[i] hold an index + 1 (0 ends the chain). */
static unsigned char script_value[MAX_SCRIPT];
static uint16_t script_port[MAX_SCRIPT];
static uint32_t script_next[MAX_SCRIPT];
static uint32_t script_head[PORT_COUNT];
static unsigned script_count;

/* ---- raw system calls ---------------------------------------------------- */

/* The kernel is called directly rather than through the C library's syscall():
 * every C library page a run touches adds to the peak memory that the start-up
 * benchmark counts against the drivers. */
#if defined __x86_64__
static long sim_syscall(long number, long a1, long a2, long a3, long a4)
{
    register long r10 __asm__("r10") = a4;
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "0"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10)
                     : "rcx", "r11", "memory");
    if (result < 0 && result > -4096) {
        errno = (int)-result;
        return -1;
    }
    return result;
}
#define SYSCALL_N(n, a, b, c, d, ...) sim_syscall(n, (long)(a), (long)(b), (long)(c), (long)(d))
#define syscall(...) SYSCALL_N(__VA_ARGS__, 0, 0, 0, 0)
#endif

static int sys_open(const char *path, int flags, mode_t mode)
{
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}

static void sys_write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        long n = syscall(SYS_write, fd, data, len);
        if (n <= 0)
            return;
        data += n;
        len -= (size_t)n;
    }
}

static void die(const char *fmt, ...) __attribute__((noreturn, format(printf, 1, 2)));
static void die(const char *fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        n = 0;
    if (n > (int)sizeof line - 2)
        n = (int)sizeof line - 2;
    line[n++] = '\n';
    sys_write_all(2, "kdrsim: ", 8);
    sys_write_all(2, line, (size_t)n);
    _exit(SIM_EXIT);
}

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

/* ---- trace --------------------------------------------------------------- */

static void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void trace(const char *fmt, ...)
{
    if (trace_fd < 0)
        return;
    int saved = errno;
    char line[320];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n > (int)sizeof line - 2)
        n = (int)sizeof line - 2;
    if (n >= 0) {
        line[n++] = '\n';
        sys_write_all(trace_fd, line, (size_t)n); /* one write: lines never mix */
    }
    errno = saved;
}

/* Port as the trace shows it: 0x300, 0x001, 0x10000, -0x010. */
static const char *port_text(char *buf, size_t cap, long long port)
{
    buf[0] = '\0';
    if (trace_fd < 0) /* formatting costs memory and time that runs without a trace must not pay */
        return buf;
    unsigned long long magnitude = port < 0 ? 0ULL - (unsigned long long)port
                                            : (unsigned long long)port;
    snprintf(buf, cap, "%s0x%03llx", port < 0 ? "-" : "", magnitude);
    return buf;
}

static const char *flags_text(char *buf, size_t cap, int flags)
{
    buf[0] = '\0';
    if (trace_fd < 0)
        return buf;
    static const struct { int bit; const char *name; } names[] = {
        {O_TMPFILE, "O_TMPFILE"}, /* includes the O_DIRECTORY bit: test it first */
        {O_SYNC, "O_SYNC"},       /* includes the O_DSYNC bit */
        {O_CREAT, "O_CREAT"},
        {O_EXCL, "O_EXCL"},
        {O_NOCTTY, "O_NOCTTY"},
        {O_TRUNC, "O_TRUNC"},
        {O_APPEND, "O_APPEND"},
        {O_NONBLOCK, "O_NONBLOCK"},
        {O_DSYNC, "O_DSYNC"},
        {O_ASYNC, "O_ASYNC"},
        {O_DIRECT, "O_DIRECT"},
#if O_LARGEFILE == 0 && (defined __x86_64__ || defined __i386__)
        {0100000, "O_LARGEFILE"}, /* the kernel's bit; the 64-bit headers define it as 0 */
#else
        {O_LARGEFILE, "O_LARGEFILE"},
#endif
        {O_DIRECTORY, "O_DIRECTORY"},
        {O_NOFOLLOW, "O_NOFOLLOW"},
        {O_NOATIME, "O_NOATIME"},
        {O_CLOEXEC, "O_CLOEXEC"},
        {O_PATH, "O_PATH"},
    };
    static const char *const modes[] = {"O_RDONLY", "O_WRONLY", "O_RDWR", "0x3"};
    unsigned rest = (unsigned)flags & ~(unsigned)O_ACCMODE;
    size_t len = (size_t)snprintf(buf, cap, "%s", modes[flags & O_ACCMODE]);
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
        unsigned bit = (unsigned)names[i].bit;
        if (bit != 0 && (rest & bit) == bit && len < cap) {
            len += (size_t)snprintf(buf + len, cap - len, "|%s", names[i].name);
            rest &= ~bit;
        }
    }
    if (rest != 0 && len < cap)
        snprintf(buf + len, cap - len, "|0x%x", rest);
    return buf;
}

/* ---- board file ---------------------------------------------------------- */

struct cursor {
    const char *pos, *end;   /* rest of the line, comment removed */
    const char *tok;         /* last token */
    size_t len;
};

static int next_token(struct cursor *c)
{
    while (c->pos < c->end && (*c->pos == ' ' || *c->pos == '\t' || *c->pos == '\r'))
        c->pos++;
    if (c->pos == c->end)
        return 0;
    c->tok = c->pos;
    if (*c->pos == '=') {
        c->pos++;
    } else {
        while (c->pos < c->end && *c->pos != ' ' && *c->pos != '\t' && *c->pos != '\r' &&
               *c->pos != '=')
            c->pos++;
    }
    c->len = (size_t)(c->pos - c->tok);
    return 1;
}

static int token_is(const struct cursor *c, const char *word)
{
    return c->len == strlen(word) && memcmp(c->tok, word, c->len) == 0;
}

/* Decimal or 0x hexadecimal, at most max. */
static int token_number(const struct cursor *c, unsigned long max, unsigned long *out)
{
    const char *p = c->tok, *end = c->tok + c->len;
    unsigned base = 10;
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (p == end)
        return 0;
    unsigned long value = 0;
    for (; p < end; p++) {
        unsigned digit;
        if (*p >= '0' && *p <= '9')
            digit = (unsigned)(*p - '0');
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            digit = (unsigned)(*p - 'a' + 10);
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            digit = (unsigned)(*p - 'A' + 10);
        else
            return 0;
        if (value > (max - digit) / base)
            return 0;
        value = value * base + digit;
    }
    *out = value;
    return 1;
}

static int token_step(const struct cursor *c, int with_pause)
{
    for (int s = 0; s < (with_pause ? STEP_COUNT : PAUSE); s++)
        if (token_is(c, step_names[s]))
            return s;
    return -1;
}

static const struct rule *find_rule(int hold, int step, unsigned long nth)
{
    for (unsigned i = 0; i < rule_count; i++)
        if ((rules[i].kind == HOLD) == hold && rules[i].step == step && rules[i].nth == nth)
            return &rules[i];
    return NULL;
}

/* One board line; returns NULL when it is good, else what is wrong with it. */
static const char *board_line(struct cursor *c, int apply_ports)
{
    unsigned long port, value, nth;
    if (!next_token(c))
        return NULL;
    if (token_is(c, "port") || token_is(c, "read")) {
        int is_port = token_is(c, "port");
        if (!next_token(c) || !token_number(c, PORT_COUNT - 1, &port))
            return "expected a port number from 0 to 0xffff";
        if (!next_token(c) || !token_is(c, "="))
            return "expected '=' after the port number";
        unsigned values = 0;
        while (next_token(c)) {
            if (!token_number(c, 0xff, &value))
                return "expected a byte value from 0 to 0xff";
            if (is_port && values > 0)
                return "a port line sets one byte";
            if (is_port) {
                if (apply_ports)
                    ports[port] = (unsigned char)value;
            } else {
                if (script_count == MAX_SCRIPT)
                    return "too many scripted read values";
                script_port[script_count] = (uint16_t)port;
                script_value[script_count] = (unsigned char)value;
                script_count++;
            }
            values++;
        }
        return values ? NULL : "expected a byte value after '='";
    }
    int hold = token_is(c, "hold");
    if (!hold && !token_is(c, "fail"))
        return "unknown directive (port, read, fail or hold expected)";
    struct rule r;
    memset(&r, 0, sizeof r);
    int step = next_token(c) ? token_step(c, hold) : -1;
    if (step < 0)
        return hold ? "expected a step: open, seek, read, write, close or pause"
                    : "expected a step: open, seek, read, write or close";
    if (!next_token(c) || !token_number(c, 0xffffffffUL, &nth) || nth == 0)
        return "expected the occurrence number, counted from 1";
    r.step = (unsigned char)step;
    r.nth = nth;
    int more = next_token(c);
    if (hold) {
        r.kind = HOLD;
        if (!more || !token_number(c, 86400000UL, &r.value))
            return "expected the hold time in milliseconds";
    } else if (more && token_is(c, "errno")) {
        r.kind = FAIL_ERRNO;
        if (!next_token(c) || !token_number(c, 4095, &r.value) || r.value == 0)
            return "expected an error number from 1 to 4095 after 'errno'";
    } else if (more && token_is(c, "short")) {
        if (step != READ)
            return "only a read can be short";
        r.kind = FAIL_SHORT;
    } else {
        return "expected 'errno E' or 'short'";
    }
    if (next_token(c))
        return "unexpected text at the end of the line";
    if (find_rule(hold, step, nth))
        return hold ? "this step is already held" : "this step already fails";
    if (rule_count == MAX_RULES)
        return "too many fail and hold lines";
    rules[rule_count++] = r;
    return NULL;
}

static void load_board(const char *path, int apply_ports)
{
    int fd = sys_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        die("cannot open board file %s: %s", path, strerror(errno));
    size_t size = 0, cap = 0;
    char *text = NULL;
    for (;;) {
        if (size == cap) {
            cap = cap ? cap * 2 : 4096;
            text = realloc(text, cap);
            if (!text)
                die("board file %s: out of memory", path);
        }
        long n = syscall(SYS_read, fd, text + size, cap - size);
        if (n < 0)
            die("cannot read board file %s: %s", path, strerror(errno));
        if (n == 0)
            break;
        size += (size_t)n;
    }
    syscall(SYS_close, fd);

    unsigned line_number = 0;
    for (const char *line = text; line < text + size;) {
        const char *eol = memchr(line, '\n', (size_t)(text + size - line));
        if (!eol)
            eol = text + size;
        line_number++;
        const char *hash = memchr(line, '#', (size_t)(eol - line));
        struct cursor c = {line, hash ? hash : eol, NULL, 0};
        const char *problem = board_line(&c, apply_ports);
        if (problem)
            die("board file %s, line %u: %s: %.*s", path, line_number, problem,
                (int)(eol - line > 200 ? 200 : eol - line), line);
        line = eol + 1;
    }
    free(text);

    /* Chain each port's scripted values in file order. */
    for (unsigned i = script_count; i-- > 0;) {
        script_next[i] = script_head[script_port[i]];
        script_head[script_port[i]] = i + 1;
    }
}

/* ---- persistent port space ----------------------------------------------- */

/* Returns 1 when the port space came from the state file. */
static int load_state(const char *path)
{
    int fd = sys_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        die("cannot open state file %s: %s", path, strerror(errno));
    }
    size_t size = 0;
    char extra;
    for (;;) {
        long n = size < PORT_COUNT ? syscall(SYS_read, fd, ports + size, PORT_COUNT - size)
                                   : syscall(SYS_read, fd, &extra, 1);
        if (n < 0)
            die("cannot read state file %s: %s", path, strerror(errno));
        if (n == 0)
            break;
        size += (size_t)n;
    }
    syscall(SYS_close, fd);
    if (size == 0) /* an empty file (mktemp) is a board not used yet */
        return 0;
    if (size != PORT_COUNT)
        die("state file %s holds %zu bytes instead of %d", path, size, PORT_COUNT);
    return 1;
}

static void save_state(void)
{
    int fd = sys_open(state_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        die("cannot write state file %s: %s", state_path, strerror(errno));
    for (size_t done = 0; done < PORT_COUNT;) {
        long n = syscall(SYS_pwrite64, fd, ports + done, PORT_COUNT - done, (off_t)done);
        if (n <= 0)
            die("cannot write state file %s: %s", state_path,
                n < 0 ? strerror(errno) : "nothing written");
        done += (size_t)n;
    }
    syscall(SYS_close, fd);
}

/* ---- the simulated accesses ---------------------------------------------- */

static void setup(void)
{
    if (ready)
        return;
    ready = 1;
    const char *trace_path = getenv("KDRSIM_TRACE");
    if (trace_path && *trace_path) {
        int fd = sys_open(trace_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            die("cannot open trace file %s: %s", trace_path, strerror(errno));
        /* A low descriptor would shift the program's own numbering, and if its
         * standard output were closed, its results would land in the trace. */
        int high = (int)syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, TRACE_FD_FLOOR);
        if (high >= 0) {
            syscall(SYS_close, fd);
            fd = high;
        }
        trace_fd = fd;
    }
    const char *path = getenv("KDRSIM_STATE");
    int from_state = 0;
    if (path && *path) {
        state_path = path;
        from_state = load_state(path);
    }
    const char *board = getenv("KDRSIM_BOARD");
    if (board && *board)
        load_board(board, !from_state);
}

/* Counts one occurrence of a step and performs its hold, if any. */
static unsigned long begin_step(int step)
{
    setup();
    unsigned long nth = ++counts[step];
    const struct rule *h = find_rule(1, step, nth);
    if (h) {
        trace("hold %s %lu", step_names[step], nth);
        struct timespec ts = {(time_t)(h->value / 1000), (long)(h->value % 1000) * 1000000L};
        /* One sleep, not resumed after a signal: the signal must end the run. */
        syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &ts, NULL);
    }
    return nth;
}

static const struct rule *failure(int step, unsigned long nth)
{
    return find_rule(0, step, nth);
}

static int is_sim(int fd)
{
    return fd >= 0 && fd < MAX_FDS && fds[fd].open;
}

static int sim_open(int flags)
{
    unsigned long nth = begin_step(OPEN);
    char text[200];
    flags_text(text, sizeof text, flags);
    const struct rule *f = failure(OPEN, nth);
    if (f) {
        trace("open %s FAIL errno=%lu", text, f->value);
        errno = (int)f->value;
        return -1;
    }
    /* A real descriptor keeps the numbering the program would see. */
    int fd = sys_open("/dev/null", O_RDWR | (flags & O_CLOEXEC), 0);
    if (fd >= MAX_FDS) {
        syscall(SYS_close, fd);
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
    trace("open %s", text);
    return fd;
}

static long long sim_seek(int fd, long long offset, int whence)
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
    uint32_t i = script_head[port];
    if (!i)
        return ports[port];
    script_head[port] = script_next[i - 1];
    return script_value[i - 1];
}

/* read and write share this: the device transfers consecutive ports and
 * nothing at or past the end of the port space. */
static long sim_transfer(int step, int fd, unsigned char *buf, size_t count)
{
    unsigned long nth = begin_step(step);
    const char *name = step_names[step];
    long long start = fds[fd].offset;
    char port[32];
    port_text(port, sizeof port, start);
    const struct rule *f = failure(step, nth);
    int error = f && f->kind == FAIL_ERRNO ? (int)f->value : 0;
    if (!f && fds[fd].accmode == (step == READ ? O_WRONLY : O_RDONLY))
        error = EBADF;
    if (error) {
        if (step == WRITE && count > 0)
            trace("write %s 0x%02x FAIL errno=%d", port, buf[0], error);
        else
            trace("%s %s FAIL errno=%d", name, port, error);
        errno = error;
        return -1;
    }
    if (f) { /* fail read N short */
        trace("read %s FAIL short", port);
        return 0;
    }
    size_t done = 0;
    for (; done < count && start + (long long)done < PORT_COUNT; done++) {
        unsigned p = (unsigned)(start + (long long)done);
        port_text(port, sizeof port, p);
        if (step == READ)
            buf[done] = next_read_value(p);
        else
            ports[p] = buf[done];
        trace("%s %s 0x%02x", name, port, buf[done]);
    }
    if (done == 0)
        trace("%s %s short", name, port);
    fds[fd].offset = start + (long long)done;
    if (step == WRITE && done > 0 && state_path)
        save_state();
    return (long)done;
}

static int sim_close(int fd)
{
    unsigned long nth = begin_step(CLOSE);
    fds[fd].open = 0;
    syscall(SYS_close, fd); /* the descriptor is gone even when close reports an error */
    const struct rule *f = failure(CLOSE, nth);
    if (f) {
        trace("close FAIL errno=%lu", f->value);
        errno = (int)f->value;
        return -1;
    }
    trace("close");
    return 0;
}

static void sim_pause(unsigned long long microseconds)
{
    begin_step(PAUSE);
    trace("pause %lluus", microseconds);
}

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
        return (off_t)syscall(SYS_lseek, fd, offset, whence);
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
        return (off64_t)syscall(SYS_lseek, fd, offset, whence);
    return sim_seek(fd, offset, whence);
}

ssize_t read(int fd, void *buf, size_t count)
{
    if (!is_sim(fd))
        return (ssize_t)syscall(SYS_read, fd, buf, count);
    return sim_transfer(READ, fd, buf, count);
}

ssize_t write(int fd, const void *buf, size_t count)
{
    if (!is_sim(fd))
        return (ssize_t)syscall(SYS_write, fd, buf, count);
    return sim_transfer(WRITE, fd, (unsigned char *)(uintptr_t)buf, count);
}

int close(int fd)
{
    if (!is_sim(fd))
        return (int)syscall(SYS_close, fd);
    return sim_close(fd);
}


int usleep(useconds_t microseconds)
{
    sim_pause(microseconds);
    struct timespec span = {(time_t)(microseconds / 1000000), (long)(microseconds % 1000000) * 1000L};
    return (int)syscall(SYS_clock_nanosleep, CLOCK_REALTIME, 0, &span, NULL);
}

int nanosleep(const struct timespec *request, struct timespec *remaining)
{
    if (request)
        sim_pause(timespec_microseconds(request));
    return (int)syscall(SYS_clock_nanosleep, CLOCK_REALTIME, 0, request, remaining);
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
    return syscall(SYS_clock_nanosleep, clock, flags, request, remaining) == -1 ? errno : 0;
}

/* The test runner's proof that LD_PRELOAD took effect for a binary. */
__attribute__((constructor)) static void probe(void)
{
    if (getenv("KDRSIM_PROBE")) {
        sys_write_all(1, "kdrsim active\n", 14);
        _exit(0);
    }
}
