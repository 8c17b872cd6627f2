/* Output and descriptors of the simulator's own. */
#include "sim.h" /* first: it sets the C library's feature macros */
#include <stdarg.h>
#include <stdio.h>
#include <sys/resource.h>


void sys_write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        long n = sys(SYS_write, fd, data, len);
        if (n <= 0)
            return;
        data += n;
        len -= (size_t)n;
    }
}

int die_status = SIM_EXIT;

void die(const char *fmt, ...)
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
    sys(SYS_exit_group, die_status);
    for (;;) {
    }
}

/* The program takes the lowest free descriptors, so ours go as high as the
 * limit lets them: at 700 or above, else in the top half of the range. A low
 * descriptor would shift the program's numbering, and at 0, 1 or 2 the
 * program's own output would land in our file. */
int move_high(int fd, const char *what)
{
    struct rlimit limit = {0, 0};
    sys(SYS_prlimit64, 0, RLIMIT_NOFILE, NULL, &limit);
    long high = -1;
    if (limit.rlim_cur > SIM_FD_FLOOR)
        high = sys(SYS_fcntl, fd, F_DUPFD_CLOEXEC, SIM_FD_FLOOR);
    for (long try = (long)limit.rlim_cur - 1; high < 0 && try >= 3 && try >= (long)limit.rlim_cur / 2;
         try--)
        high = sys(SYS_fcntl, fd, F_DUPFD_CLOEXEC, try);
    sys(SYS_close, fd);
    if (high < 0)
        die("no descriptor free for the %s in the top half of the descriptor limit %lu", what,
            (unsigned long)limit.rlim_cur);
    return (int)high;
}
