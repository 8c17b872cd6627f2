/* The yardstick for start-up cost: the least a C program of the drivers' kind
 * does in one run. It adopts the locale of its environment, asks for the
 * decimal mark and writes one short line with a single write(), as kdrio
 * does for its answer. Nothing else is allowed in here: every extra call
 * would make the drivers look cheaper than they are. */
#include <locale.h>
#include <unistd.h>

int main(void)
{
    setlocale(LC_ALL, "");
    const struct lconv *lc = localeconv();
    char line[] = "mark ?\n";
    line[5] = lc->decimal_point[0];
    return write(1, line, sizeof line - 1) == (ssize_t)(sizeof line - 1) ? 0 : 1;
}
