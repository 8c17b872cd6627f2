/* The trace: one line per event, each appended with a single write, so that the
 * lines of several processes sharing one trace never mix. */
#ifndef KDRSIM_TRACE_H
#define KDRSIM_TRACE_H

#include <stddef.h>

extern int trace_fd; /* -1: no trace */

/* Opens the trace (appended) and sets the tag that starts each line. */
void trace_open(const char *path, const char *tag);
void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* The texts of a line; empty without a trace, which must not pay for them. */
const char *port_text(char *buf, size_t cap, long long port);
const char *flags_text(char *buf, size_t cap, int flags);
const char *lock_text(char *buf, size_t cap, int op);

#endif
