/* The trace of one process, and the tag that tells its lines from those of
 * other processes appending to the same file. */
#include "sim.h" /* first: it sets the C library's feature macros */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>

#include "trace.h"

int trace_fd = -1;
static char tag[80]; /* "TAG: " or empty */
static size_t tag_len;

/* %p in the tag stands for the process number. */
static void set_tag(const char *text)
{
    for (const char *p = text; *p; p++)
        if ((unsigned char)*p <= ' ' || *p == ':' || *p == 0x7f || p - text >= 64)
            die("the trace tag %.64s is not one word of at most 64 characters without ':'", text);
    long pid = sys(SYS_getpid);
    for (const char *p = text; *p && tag_len < sizeof tag - 24; p++) {
        if (p[0] == '%' && p[1] == 'p') {
            tag_len += (size_t)snprintf(tag + tag_len, sizeof tag - tag_len, "%ld", pid);
            p++;
        } else {
            tag[tag_len++] = *p;
        }
    }
    if (tag_len > 0) {
        tag[tag_len++] = ':';
        tag[tag_len++] = ' ';
    }
}

void trace_open(const char *path, const char *tag_text)
{
    trace_fd = move_high(open_trace_file(path), "trace");
    if (tag_text)
        set_tag(tag_text);
}

void trace(const char *fmt, ...)
{
    if (trace_fd < 0)
        return;
    int saved = errno;
    char line[400];
    memcpy(line, tag, tag_len);
    size_t cap = sizeof line - tag_len - 1;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line + tag_len, cap, fmt, ap);
    va_end(ap);
    if (n > (int)cap - 1)
        n = (int)cap - 1;
    if (n >= 0) {
        line[tag_len + (size_t)n] = '\n';
        sys_write_all(trace_fd, line, tag_len + (size_t)n + 1); /* one write: lines never mix */
    }
    errno = saved;
}

/* Port as the trace shows it: 0x300, 0x001, 0x10000, -0x010. */
const char *port_text(char *buf, size_t cap, long long port)
{
    buf[0] = '\0';
    if (trace_fd < 0) /* formatting costs memory and time that runs without a trace must not pay */
        return buf;
    unsigned long long magnitude = port < 0 ? 0ULL - (unsigned long long)port
                                            : (unsigned long long)port;
    snprintf(buf, cap, "%s0x%03llx", port < 0 ? "-" : "", magnitude);
    return buf;
}

struct bit_name {
    unsigned bit;
    const char *name;
    unsigned wider; /* a flag that holds this one's bits and more: named alone when all set */
};

/* From LEN on: NAME for each name whose bits are all set in REST, bar-separated and
 * taken out of it, then 0x.. for the bits no name covers (or 0 where nothing at all
 * was written). */
static void append_bit_names(char *buf, size_t cap, size_t len, const struct bit_name *names,
                             size_t count, unsigned rest)
{
    const unsigned given = rest;
    for (size_t i = 0; i < count; i++) {
        unsigned bit = names[i].bit, wider = names[i].wider;
        if (wider != 0 && (given & wider) == wider)
            continue;
        if (bit != 0 && (rest & bit) == bit && len < cap) {
            len += (size_t)snprintf(buf + len, cap - len, "%s%s", len ? "|" : "", names[i].name);
            rest &= ~bit;
        }
    }
    if ((rest != 0 || len == 0) && len < cap)
        snprintf(buf + len, cap - len, "%s0x%x", len ? "|" : "", rest);
}

const char *flags_text(char *buf, size_t cap, int flags)
{
    buf[0] = '\0';
    if (trace_fd < 0)
        return buf;
    /* In the documented order. */
    static const struct bit_name names[] = {
        {O_CREAT, "O_CREAT", 0},
        {O_EXCL, "O_EXCL", 0},
        {O_NOCTTY, "O_NOCTTY", 0},
        {O_TRUNC, "O_TRUNC", 0},
        {O_APPEND, "O_APPEND", 0},
        {O_NONBLOCK, "O_NONBLOCK", 0},
        {O_DSYNC, "O_DSYNC", O_SYNC}, /* O_SYNC holds the O_DSYNC bit */
        {O_SYNC, "O_SYNC", 0},
        {O_ASYNC, "O_ASYNC", 0},
        {O_DIRECT, "O_DIRECT", 0},
#if O_LARGEFILE == 0 && (defined __x86_64__ || defined __i386__)
        {0100000, "O_LARGEFILE", 0}, /* the kernel's bit; the 64-bit headers define it as 0 */
#else
        {O_LARGEFILE, "O_LARGEFILE", 0},
#endif
        {O_DIRECTORY, "O_DIRECTORY", O_TMPFILE}, /* O_TMPFILE holds the O_DIRECTORY bit */
        {O_NOFOLLOW, "O_NOFOLLOW", 0},
        {O_NOATIME, "O_NOATIME", 0},
        {O_CLOEXEC, "O_CLOEXEC", 0},
        {O_PATH, "O_PATH", 0},
        {O_TMPFILE, "O_TMPFILE", 0},
    };
    static const char *const modes[] = {"O_RDONLY", "O_WRONLY", "O_RDWR", "0x3"};
    size_t len = (size_t)snprintf(buf, cap, "%s", modes[flags & O_ACCMODE]);
    append_bit_names(buf, cap, len, names, sizeof names / sizeof names[0],
                     (unsigned)flags & ~(unsigned)O_ACCMODE);
    return buf;
}

/* flock's operation: LOCK_EX|LOCK_NB, LOCK_SH, LOCK_UN, |0x.. for other bits. */
const char *lock_text(char *buf, size_t cap, int op)
{
    buf[0] = '\0';
    if (trace_fd < 0)
        return buf;
    static const struct bit_name names[] = {
        {LOCK_SH, "LOCK_SH", 0}, {LOCK_EX, "LOCK_EX", 0}, {LOCK_UN, "LOCK_UN", 0}, {LOCK_NB, "LOCK_NB", 0}};
    append_bit_names(buf, cap, 0, names, sizeof names / sizeof names[0], (unsigned)op);
    return buf;
}
