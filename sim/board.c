/* The board as a program sees it through the ports: the two blocks' analog
 * multiplexers, the driven inputs and the stored port bytes. */
#include "sim.h" /* first: it sets the C library's feature macros */
#include <string.h>
#include <time.h>


_Static_assert(sizeof(((struct board *)0)->h) <= BOARD_HEADER_SIZE, "header too large");
_Static_assert(sizeof(struct board) == BOARD_HEADER_SIZE + PORT_COUNT, "board layout");

const char *const drive_names[DRIVE_KINDS] = {
    "fixed", "sine", "square", "triangle", "ramp", "noise", "toggle"};

/* b is all zero already: a run without a live board must not touch the pages
 * of a port space it does not use. */
void board_init(struct board *b, int64_t start_ns)
{
    memcpy(b->h.magic, BOARD_MAGIC, sizeof BOARD_MAGIC - 1);
    b->h.format = BOARD_FORMAT;
    b->h.size = (uint32_t)sizeof *b;
    b->h.start_ns = start_ns;
}

/* False for a NaN too. */
static int level_in_range(double level)
{
    return level >= 0 && level <= 255;
}

static int period_in_range(double seconds)
{
    return seconds >= 1e-6 && seconds <= 1e10;
}

const char *board_check(const struct board *b)
{
    char magic[sizeof b->h.magic] = BOARD_MAGIC;
    if (memcmp(b->h.magic, magic, sizeof magic) != 0)
        return "not a kdrsim board";
    if (b->h.format != BOARD_FORMAT || b->h.size != sizeof *b)
        return "a kdrsim board of another format";
    /* The waves' numbers as the board file can set them: anything else would
     * overflow the conversions to whole numbers that a reading makes. */
    if (b->h.start_ns < 0)
        return "the board's start lies before 1970";
    for (unsigned i = 0; i < ANALOG_INPUTS; i++) {
        const struct drive *d = &b->h.analog_drive[i];
        if (d->kind >= DRIVE_TOGGLE)
            return "an analog input has an unknown drive";
        if (d->kind != DRIVE_FIXED && !(level_in_range(d->amplitude) && level_in_range(d->offset)))
            return "an analog input's amplitude or offset is not from 0 to 255";
        if (d->kind != DRIVE_FIXED && d->kind != DRIVE_NOISE && !period_in_range(d->period))
            return "an analog input's period is not from 0.000001 to 1e10 seconds";
    }
    for (unsigned i = 0; i < DIGITAL_LINES; i++) {
        const struct drive *d = &b->h.digital_drive[i];
        if (d->kind != DRIVE_FIXED && d->kind != DRIVE_TOGGLE)
            return "a digital input has an unknown drive";
        if (d->kind == DRIVE_TOGGLE && !period_in_range(d->period))
            return "a digital input's period is not from 0.000001 to 1e10 seconds";
    }
    return NULL;
}

int select_input(unsigned char code)
{
    switch (code) { /* one-hot, but not in bit order */
    case 0x04: return 0;
    case 0x08: return 1;
    case 0x01: return 2;
    case 0x02: return 3;
    default: return -1;
    }
}

double board_seconds(const struct board *b, const struct board_clock *clock)
{
    if (clock->fixed)
        return clock->seconds;
    struct timespec now;
    if (sys(SYS_clock_gettime, CLOCK_REALTIME, &now) != 0)
        return 0;
    int64_t ns = (int64_t)now.tv_sec * 1000000000LL + now.tv_nsec - b->h.start_ns;
    return ns > 0 ? (double)ns / 1e9 : 0;
}

/* ---- waves, without the maths library (one more library to load at every
 * start would cost each run of the drivers) ------------------------------- */

static double floor_of(double x)
{
    double t = (double)(long long)x;
    return t > x ? t - 1 : t;
}

/* sin(x) for x in [0, pi/2], and cos likewise: enough terms for 1e-12. */
static double sin_quarter(double x)
{
    double x2 = x * x, term = x, sum = x;
    for (int k = 1; k < 10; k++) {
        term *= -x2 / ((2 * k) * (2 * k + 1));
        sum += term;
    }
    return sum;
}

/* sin(2 pi phase) for phase in [0, 1). */
static double sine_of_phase(double phase)
{
    static const double half_pi = 1.57079632679489661923;
    double quarters = phase * 4;
    int quadrant = (int)quarters;
    double f = quarters - quadrant;
    switch (quadrant & 3) {
    case 0: return sin_quarter(f * half_pi);
    case 1: return sin_quarter((1 - f) * half_pi);
    case 2: return -sin_quarter(f * half_pi);
    default: return -sin_quarter((1 - f) * half_pi);
    }
}

static uint64_t mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

static double phase_at(const struct drive *d, double t)
{
    double cycles = t / d->period;
    return cycles - floor_of(cycles);
}

/* The wave's value from -1 to 1 at time t. */
static double wave(const struct drive *d, double t)
{
    switch (d->kind) {
    case DRIVE_SINE:
        return sine_of_phase(phase_at(d, t));
    case DRIVE_SQUARE:
        return phase_at(d, t) < 0.5 ? 1 : -1;
    case DRIVE_TRIANGLE: { /* like the sine: from 0 up to 1, down to -1, back to 0 */
        double p = phase_at(d, t);
        return p < 0.25 ? 4 * p : p < 0.75 ? 2 - 4 * p : 4 * p - 4;
    }
    case DRIVE_RAMP:
        return 2 * phase_at(d, t) - 1;
    case DRIVE_NOISE: { /* a new value each microsecond of the clock */
        uint64_t tick = (uint64_t)(long long)floor_of(t * 1e6);
        return (double)(mix(d->seed ^ mix(tick)) >> 11) / (double)(1ULL << 52) - 1;
    }
    default:
        return 0;
    }
}

static unsigned char clamp_byte(double x)
{
    double r = floor_of(x + 0.5);
    return r <= 0 ? 0 : r >= 255 ? 255 : (unsigned char)r;
}

unsigned char analog_value(const struct board *b, unsigned input, const struct board_clock *c)
{
    const struct drive *d = &b->h.analog_drive[input];
    if (d->kind == DRIVE_FIXED)
        return b->h.analog[input];
    return clamp_byte(d->offset + d->amplitude * wave(d, board_seconds(b, c)));
}

unsigned char board_read(const struct board *b, unsigned port, const struct board_clock *c)
{
    unsigned offset = port & 0xf, block = (port >> 4) & 1;
    if ((port & ~0x1fu) != 0x300 || (port & 0xf) > DIGITAL_IN_PORT)
        return b->ports[port];
    unsigned base = BLOCK_BASE(block);
    if (offset == DATA_PORT) {
        int input = select_input(b->ports[base + SELECT_PORT]);
        return input < 0 ? b->h.unselected[block] : analog_value(b, block * 4 + (unsigned)input, c);
    }
    unsigned char value = b->ports[port];
    if (offset == DIGITAL_IN_PORT) {
        double t = -1;
        for (unsigned bit = 0; bit < 8; bit++) {
            const struct drive *d = &b->h.digital_drive[block * 8 + bit];
            if (d->kind != DRIVE_TOGGLE)
                continue;
            if (t < 0)
                t = board_seconds(b, c);
            if (phase_at(d, t) < 0.5)
                value = (unsigned char)(value & ~(1u << bit));
            else
                value = (unsigned char)(value | (1u << bit));
        }
    }
    return value;
}

void board_write(struct board *b, unsigned port, unsigned char value)
{
    b->ports[port] = value;
}
