/* The board file: the board's start in its own terms (analog and digital
 * inputs, outputs) or as port bytes, scripted reads, injected failures and
 * holds.  Lines apply in file order, so a later line that sets the same thing
 * wins. */
#include "sim.h" /* first: it sets the C library's feature macros */
#include <stdlib.h>
#include <string.h>


/* Indexed by step number: token_step returns the index of the matching name as the step, so the
   order here has to follow the step constants (READ, WRITE, PAUSE and the rest). */
const char *const step_names[STEP_COUNT] = {
    "open", "seek", "read", "write", "close", "pause", "lockopen", "lock"};

/* The token is a slice of the line itself and has no terminating NUL, so it is compared and parsed
   by length. The struct holds no other state: copying it is enough to look ahead and come back. */
struct cursor {
    const char *pos, *end; /* rest of the line, comment removed */
    const char *tok;       /* last token */
    size_t len;
};

/* Blanks separate tokens, and '=' is a token of its own even without blanks around it: "ea 0=12"
   gives "ea", "0", "=", "12". At the end of the line it returns 0 and leaves tok and len on the
   previous token. */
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
    /* The length is compared first, so a prefix such as "s" does not match "sine" and memcmp stays
       inside word. */
    return c->len == strlen(word) && memcmp(c->tok, word, c->len) == 0;
}

/* The next token is the unit word: consumed if so. */
static int unit_follows(struct cursor *c, const char *unit)
{
    /* The look-ahead runs on a copy: when the unit is absent, c still stands on the number, which
       byte_or_volts then parses. */
    struct cursor peek = *c;
    if (next_token(&peek) && token_is(&peek, unit)) {
        *c = peek;
        return 1;
    }
    return 0;
}

/* Decimal or 0x hexadecimal, at most max. */
static int number_text(const char *p, const char *end, unsigned long max, unsigned long *out)
{
    unsigned base = 10;
    /* The prefix needs at least one character after it; a bare "0x" is read as decimal and refused
       at the 'x'. */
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
        /* Tested before the multiplication so that value can neither pass max nor wrap. With max
           255 in decimal, after 25 a digit 5 passes (250 / 10 = 25) and a digit 6 is refused (249
           / 10 = 24). The first test keeps max - digit from wrapping when max is below the digit,
           as with the 0 or 1 of an analog output. */
        if (digit > max || value > (max - digit) / base)
            return 0;
        value = value * base + digit;
    }
    *out = value;
    return 1;
}

static int token_number(const struct cursor *c, unsigned long max, unsigned long *out)
{
    return number_text(c->tok, c->tok + c->len, max, out);
}

/* At most ten digits before the point and nine after it: the value times
 * 10^9, exactly. */
static int fixed_point(const char *p, const char *end, unsigned long long *nano)
{
    unsigned long long whole = 0, fraction = 0, scale = 1000000000ULL;
    int digits = 0;
    for (; p < end && *p >= '0' && *p <= '9'; p++, digits++) {
        /* Ten digits are the most that fit: 9999999999 x 10^9 is just under 10^19, within 64 bits. */
        if (digits == 10)
            return 0;
        whole = whole * 10 + (unsigned)(*p - '0');
    }
    if (p < end && *p == '.') {
        for (p++; p < end && *p >= '0' && *p <= '9'; p++, digits++) {
            /* scale is the weight of the digit just read and reaches 1 at the ninth decimal; a
               tenth is refused rather than dropped. "1.25" adds 2 x 10^8 and 5 x 10^7, so the
               result is 1250000000. */
            if (scale == 1)
                return 0;
            scale /= 10;
            fraction += (unsigned long long)(*p - '0') * scale;
        }
    }
    /* Signs, exponents and trailing text stop the scan early and are refused here, as are an empty
       text and a lone point. ".5" and "5." pass, since one digit on either side is enough. */
    if (p != end || digits == 0)
        return 0;
    *nano = whole * 1000000000ULL + fraction;
    return 1;
}

/* Takes the plain decimal form of fixed_point, so no sign and no exponent; *out is left alone on
   failure. The text needs no terminating NUL. */
int parse_decimal(const char *text, size_t len, double *out)
{
    unsigned long long nano;
    if (!fixed_point(text, text + len, &nano))
        return 0;
    *out = (double)nano / 1e9;
    return 1;
}

long volts_to_byte(double volts, double full_volts)
{
    /* Adding 0.5 before the truncation rounds halves up: 4.5 V of 9 V is 127.5 steps and gives
       128. Negative results become 0, but nothing caps the top, so a voltage above full scale
       returns more than 255. */
    double x = volts * 255.0 / full_volts + 0.5;
    return x < 0 ? 0 : (long)x;
}

/* Volts: the number ends in V ("1.2V", *end moved before it) or the next token
 * is V ("1.2 V", consumed). */
static int volts_unit(struct cursor *c, const char **end)
{
    /* The length test keeps a lone "V" from being taken as a number with no digits. Only the
       caller's end moves; the token in c keeps its suffix. */
    if (c->len > 1 && ((*end)[-1] == 'V' || (*end)[-1] == 'v')) {
        (*end)--;
        return 1;
    }
    return unit_follows(c, "V") || unit_follows(c, "v");
}

/* Full scales as fractions, so that a reading halfway between two bytes is
 * found exactly. */
struct scale {
    unsigned long long volts_num, volts_den; /* full-scale volts = num / den */
    const char *message;
};
static const struct scale input_scale = {246, 100, "expected 0 to 255, or volts from 0 to 2.46 V"};
static const struct scale output_scale = {9, 1, "expected 0 to 255, or volts from 0 to 9 V"};

/* A byte, or volts ("1.2 V" or "1.2V") converted to the byte whose reading is
 * nearest (halfway takes the higher byte). */
static const char *byte_or_volts(struct cursor *c, const struct scale *s, unsigned char *out)
{
    /* Saved before volts_unit runs, because a separate "V" token replaces c->tok and c->len. */
    const char *start = c->tok, *end = c->tok + c->len;
    int volts = volts_unit(c, &end);
    /* Without a unit the token is a raw byte, decimal or hexadecimal; a decimal point is refused
       here, though it is accepted in volts. */
    if (!volts) {
        unsigned long raw;
        if (!token_number(c, 0xff, &raw))
            return s->message;
        *out = (unsigned char)raw;
        return NULL;
    }
    unsigned long long nano;
    if (!fixed_point(start, end, &nano))
        return s->message;
    /* byte = volts x 255 / full, rounded: volts = nano / 1e9, full = num / den */
    unsigned long long top = nano / 1000 * 255ULL * s->volts_den; /* micro-volts: exact enough */
    /* Both sides are scaled to integers so that no rounding happens before the final division. For
       1.2 V on the input scale, top is 1200000 x 255 x 100 = 30600000000 and bottom is 246000000,
       a ratio of 124.39, which gives byte 124. */
    unsigned long long bottom = s->volts_num * 1000000ULL;
    /* Also protects the result from a wrapped top: a huge voltage can overflow that product, but
       this comparison uses the smaller product without the 255 and refuses it before top is used.
       Exactly full scale passes and gives 255. */
    if (nano % 1000 != 0 || nano / 1000 * s->volts_den > bottom)
        return nano % 1000 != 0 ? "at most six decimals of volts" : s->message;
    *out = (unsigned char)((2 * top + bottom) / (2 * bottom));
    return NULL;
}

/* An amplitude or offset: bytes, or volts with the V unit, as a real number of
 * the converter's steps. */
static const char *wave_level(struct cursor *c, const struct scale *s, double *out)
{
    if (!next_token(c))
        return "expected a level (bytes, or volts with V)";
    /* Kept before the unit is looked for, since consuming a separate "V" moves the token. */
    const char *start = c->tok, *end = c->tok + c->len;
    int volts = volts_unit(c, &end);
    unsigned long long nano;
    if (!fixed_point(start, end, &nano))
        return "expected a level (bytes, or volts with V)";
    /* Both sides exact below 2^53, so that a level halfway between two bytes
     * stays halfway. */
    double value = volts ? (double)(nano * 255ULL * s->volts_den) / ((double)s->volts_num * 1e9)
                         : (double)nano / 1e9;
    /* Checked on the number as written, because the volts product above can wrap for very large
       input. Up to 255 it stays at 6.5025 x 10^15 at most, below 2^53. */
    if (nano > 255000000000ULL)
        return "a level is at most 255 (2.46 V)";
    /* Catches volts above full scale that passed the first test: 3 V on the input scale is about
       311 steps. */
    if (value > 255)
        return "a level is at most 255 (2.46 V)";
    *out = value;
    return NULL;
}

/* The unit is optional: "2", "2s" and "2 s" all give 2 seconds. */
static const char *wave_period(struct cursor *c, double *out)
{
    if (!next_token(c))
        return "expected the period in seconds";
    const char *start = c->tok, *end = c->tok + c->len;
    if (c->len > 1 && end[-1] == 's')
        end--;
    else
        unit_follows(c, "s");
    unsigned long long nano;
    /* The lower bound of 1000 nanoseconds also refuses a period of zero. */
    if (!fixed_point(start, end, &nano) || nano < 1000)
        return "expected the period in seconds, at least 0.000001";
    *out = (double)nano / 1e9;
    return NULL;
}

/* Nothing may follow the line's last value. */
static const char *line_ends(struct cursor *c)
{
    return next_token(c) ? "unexpected text at the end of the line" : NULL;
}

/* Returns the step number, or -1 for an unknown word. "pause" counts as unknown unless with_pause
   is set: a pause can be held but cannot fail. */
static int token_step(const struct cursor *c, int with_pause)
{
    for (int s = 0; s < STEP_COUNT; s++)
        if ((with_pause || s != PAUSE) && token_is(c, step_names[s]))
            return s;
    return -1;
}

const struct rule *find_rule(const struct run_script *s, int hold, int step, unsigned long nth)
{
    /* Both kinds of failure count as the same here, while a hold and a failure may share one step
       and occurrence. hold must be exactly 0 or 1, as it is compared with the result of ==. */
    for (unsigned i = 0; i < s->rule_count; i++)
        if ((s->rules[i].kind == HOLD) == hold && s->rules[i].step == step &&
            s->rules[i].nth == nth)
            return &s->rules[i];
    return NULL;
}

static void set_bit(unsigned char *byte, unsigned bit, int on)
{
    *byte = on ? (unsigned char)(*byte | (1u << bit)) : (unsigned char)(*byte & ~(1u << bit));
}

/* A port byte, also where the board reads it otherwise: a data port's line
 * sets the byte that every select of its block reads, a digital input port's
 * line ends the toggles of its inputs. */
static void set_port(struct board *b, unsigned port, unsigned char value)
{
    b->ports[port] = value;
    /* Clearing the low five bits leaves 0x300 for ports 0x300 to 0x31f, the two blocks of the
       board; a port elsewhere just keeps its byte. */
    if ((port & ~0x1fu) != 0x300)
        return;
    /* Bit 4 tells the blocks apart: 0x30x is block 0 and 0x31x is block 1. */
    unsigned block = (port >> 4) & 1;
    if ((port & 0xf) == DATA_PORT) {
        /* Block 1 covers analog inputs 4 to 7. Changing the kind to fixed matters as much as the
           value, or a wave set by an earlier line would go on driving the input. */
        for (unsigned i = 0; i < 4; i++) {
            b->h.analog[block * 4 + i] = value;
            b->h.analog_drive[block * 4 + i].kind = DRIVE_FIXED;
        }
        b->h.unselected[block] = value;
    } else if ((port & 0xf) == DIGITAL_IN_PORT) {
        for (unsigned i = 0; i < 8; i++)
            b->h.digital_drive[block * 8 + i].kind = DRIVE_FIXED;
    }
}

static const char *on_off(struct cursor *c, int *on)
{
    if (!next_token(c))
        return "expected on or off";
    if (token_is(c, "on") || token_is(c, "1"))
        *on = 1;
    else if (token_is(c, "off") || token_is(c, "0"))
        *on = 0;
    else
        return "expected on or off";
    return NULL;
}

/* "ea N = ...", "eb N = ...", "sa N = ...", "sb N = ...": N, then '='. */
static const char *channel(struct cursor *c, unsigned long count, unsigned long *n)
{
    /* count sets both the upper limit and the message, so it has to be one of the three channel
       counts tested below. */
    if (!next_token(c) || !token_number(c, count - 1, n))
        return count == DIGITAL_LINES  ? "expected a digital line from 0 to 15"
             : count == ANALOG_INPUTS  ? "expected an analog input from 0 to 7"
                                       : "expected an analog output, 0 or 1";
    if (!next_token(c) || !token_is(c, "="))
        return "expected '=' after the number";
    return NULL;
}

/* The line is parsed into locals and the board changed at the very end, so a refused line leaves
   it as it was. With b NULL the line is checked and nothing is stored. */
static const char *analog_line(struct cursor *c, struct board *b)
{
    unsigned long n = 0;
    int none = 0;
    struct cursor peek = *c;
    if (next_token(&peek) && token_is(&peek, "none")) {
        *c = peek;
        none = 1;
        if (!next_token(c) || !token_is(c, "="))
            return "expected '=' after none";
    } else {
        const char *problem = channel(c, ANALOG_INPUTS, &n);
        if (problem)
            return problem;
    }
    if (!next_token(c))
        return input_scale.message;
    struct drive d;
    /* A zeroed drive is taken below as DRIVE_FIXED unless a wave name matches, so that constant
       has to be 0. */
    memset(&d, 0, sizeof d);
    unsigned char fixed = 0;
    /* Relies on the waves being numbered in a row from DRIVE_SINE up to just before DRIVE_TOGGLE;
       toggle is therefore not accepted for an analog input. */
    for (int k = DRIVE_SINE; k < DRIVE_TOGGLE; k++)
        if (token_is(c, drive_names[k]))
            d.kind = (uint32_t)k;
    if (d.kind != DRIVE_FIXED && none)
        return "the byte of no input is fixed";
    /* A word that names no wave: say which waves there are. */
    if (d.kind == DRIVE_FIXED && !none && c->len > 0 &&
        ((*c->tok >= 'a' && *c->tok <= 'z') || (*c->tok >= 'A' && *c->tok <= 'Z')))
        return "unknown wave: expected sine, square, triangle, ramp or noise, a byte from 0 to "
               "255, or volts from 0 to 2.46 V";
    const char *problem = NULL;
    if (d.kind == DRIVE_FIXED) {
        problem = byte_or_volts(c, &input_scale, &fixed);
    } else if (d.kind == DRIVE_NOISE) {
        /* The seed goes through fixed_point, so it has at most ten digits before the point, and
           the remainder test refuses a fraction: "7.0" is seed 7, "7.5" is an error. */
        unsigned long long seed = 0;
        if (!next_token(c) || !fixed_point(c->tok, c->tok + c->len, &seed) ||
            seed % 1000000000ULL != 0)
            return "expected the noise's seed, a whole number";
        d.seed = seed / 1000000000ULL;
        problem = wave_level(c, &input_scale, &d.amplitude);
        if (!problem)
            problem = wave_level(c, &input_scale, &d.offset);
    } else {
        problem = wave_level(c, &input_scale, &d.amplitude);
        if (!problem)
            problem = wave_level(c, &input_scale, &d.offset);
        if (!problem)
            problem = wave_period(c, &d.period);
    }
    if (!problem)
        problem = line_ends(c);
    if (problem || !b)
        return problem;
    if (none) {
        /* The byte read when no input is selected is kept per block; this line sets both, whereas
           a data port's line sets its own block's. */
        b->h.unselected[0] = b->h.unselected[1] = fixed;
    } else {
        /* The whole drive is replaced, so nothing of an earlier wave remains. For a wave, the
           fixed byte stored beside it is 0. */
        b->h.analog_drive[n] = d;
        b->h.analog[n] = fixed;
    }
    return NULL;
}

static const char *digital_input_line(struct cursor *c, struct board *b)
{
    unsigned long n;
    const char *problem = channel(c, DIGITAL_LINES, &n);
    if (problem)
        return problem;
    struct drive d;
    memset(&d, 0, sizeof d);
    int on = 0;
    struct cursor peek = *c;
    /* For a toggle, on stays 0, so the line's bit in the port byte is cleared when the drive is
       stored. */
    if (next_token(&peek) && token_is(&peek, "toggle")) {
        *c = peek;
        d.kind = DRIVE_TOGGLE;
        problem = wave_period(c, &d.period);
    } else {
        problem = on_off(c, &on);
        if (problem)
            return "expected on, off or toggle PERIOD";
    }
    if (!problem)
        problem = line_ends(c);
    if (problem)
        return problem;
    if (b) {
        b->h.digital_drive[n] = d;
        set_bit(&b->ports[BLOCK_BASE(n / 8) + DIGITAL_IN_PORT], (unsigned)(n % 8), on);
    }
    return NULL;
}

/* Shared by "sa" and "sb": analog chooses the channel count, the value's syntax and the port
   written. */
static const char *output_line(struct cursor *c, struct board *b, int analog)
{
    unsigned long n;
    const char *problem = channel(c, analog ? ANALOG_OUTPUTS : DIGITAL_LINES, &n);
    if (problem)
        return problem;
    unsigned char value = 0;
    int on = 0;
    if (analog)
        problem = next_token(c) ? byte_or_volts(c, &output_scale, &value) : output_scale.message;
    else
        problem = on_off(c, &on);
    if (!problem)
        problem = line_ends(c);
    if (problem || !b)
        return problem;
    if (analog)
        b->ports[BLOCK_BASE(n) + ANALOG_OUT_PORT] = value;
    else
        set_bit(&b->ports[BLOCK_BASE(n / 8) + DIGITAL_OUT_PORT], (unsigned)(n % 8), on);
    return NULL;
}

static const char *port_line(struct cursor *c, struct board *b, struct run_script *s, int is_port)
{
    unsigned long port, value;
    if (!next_token(c) || !token_number(c, PORT_COUNT - 1, &port))
        return "expected a port number from 0 to 0xffff";
    if (!next_token(c) || !token_is(c, "="))
        return "expected '=' after the port number";
    /* Scripted reads need a run's script; board_line passes on a NULL script when lines are
       applied to a live board. */
    if (!is_port && !s)
        return "a read line belongs to each run, not to the board";
    unsigned values = 0;
    /* Values are stored as they are read, so a line refused at a later value has already changed
       the board or the script. The callers end the program on a problem, and the set command does
       so before it writes the board back. */
    while (next_token(c)) {
        if (!token_number(c, 0xff, &value))
            return "expected a byte value from 0 to 0xff";
        if (is_port && values > 0)
            return "a port line sets one byte";
        if (is_port) {
            if (b)
                set_port(b, (unsigned)port, (unsigned char)value);
        } else {
            /* The limit is on the total over all read lines, not on one line or one port. */
            if (s->count == MAX_SCRIPT)
                return "too many scripted read values";
            s->port[s->count] = (uint16_t)port;
            s->value[s->count] = (unsigned char)value;
            s->count++;
        }
        values++;
    }
    return values ? NULL : "expected a byte value after '='";
}

/* The rule is built in a local and added after the last check, so a refused line adds nothing to
   the script. */
static const char *rule_line(struct cursor *c, struct run_script *s, int hold)
{
    struct rule r;
    unsigned long nth;
    memset(&r, 0, sizeof r);
    if (!s)
        return hold ? "a hold line belongs to each run, not to the board"
                    : "a fail line belongs to each run, not to the board";
    /* A missing word and an unknown one both give -1 and share the message below. */
    int step = next_token(c) ? token_step(c, hold) : -1;
    if (step < 0)
        return hold ? "expected a step: open, seek, read, write, close, pause, lockopen or lock"
                    : "expected a step: open, seek, read, write, close, lockopen or lock";
    if (!next_token(c) || !token_number(c, 0xffffffffUL, &nth) || nth == 0)
        return "expected the occurrence number, counted from 1";
    r.step = (unsigned char)step;
    r.nth = nth;
    /* Read once for both forms: a hold takes this token as its time, a failure as its keyword. */
    int more = next_token(c);
    if (hold) {
        r.kind = HOLD;
        /* The longest hold is one day: 24 x 3600 x 1000 = 86400000 milliseconds. Zero is accepted. */
        if (!more || !token_number(c, 86400000UL, &r.value))
            return "expected the hold time in milliseconds";
    } else if (more && token_is(c, "errno")) {
        r.kind = FAIL_ERRNO;
        if (!next_token(c) || !token_number(c, 4095, &r.value) || r.value == 0)
            return "expected an error number from 1 to 4095 after 'errno'";
    } else if (more && token_is(c, "short")) {
        if (step != READ && step != WRITE)
            return "only a read or a write can be short";
        r.kind = FAIL_SHORT;
    } else {
        return "expected 'errno E' or 'short'";
    }
    const char *problem = line_ends(c);
    if (problem)
        return problem;
    /* Here a later line does not win: a second rule for the same step and occurrence is an error.
       "fail read 3 short" therefore conflicts with "fail read 3 errno 5", but not with "hold read
       3 100". */
    if (find_rule(s, hold, step, nth))
        return hold ? "this step is already held" : "this step already fails";
    if (s->rule_count == MAX_RULES)
        return "too many fail and hold lines";
    s->rules[s->rule_count++] = r;
    return NULL;
}

static const char *directive(struct cursor *c, struct board *b, struct run_script *s)
{
    /* A line that is blank or holds just a comment is accepted and does nothing. */
    if (!next_token(c))
        return NULL;
    if (token_is(c, "port") || token_is(c, "read"))
        return port_line(c, b, s, token_is(c, "port"));
    if (token_is(c, "fail") || token_is(c, "hold"))
        return rule_line(c, s, token_is(c, "hold"));
    if (token_is(c, "ea"))
        return analog_line(c, b);
    if (token_is(c, "eb"))
        return digital_input_line(c, b);
    if (token_is(c, "sa") || token_is(c, "sb"))
        return output_line(c, b, token_is(c, "sa"));
    return "unknown directive (port, read, fail, hold, ea, eb, sa or sb expected)";
}

/* Returns NULL or a constant message that the caller must not free. The text is bounded by len and
   needs no NUL, so a line can be parsed in place inside the file's buffer. */
const char *board_line(const char *line, size_t len, struct board *b, struct run_script *s)
{
    /* A '#' starts a comment wherever it stands, even in the middle of a word. */
    const char *hash = memchr(line, '#', len);
    struct cursor c = {line, hash ? hash : line + len, NULL, 0};
    return directive(&c, b, s);
}

void load_board_file(const char *path, struct board *b, struct run_script *s)
{
    size_t size = 0;
    char *text = read_board_text(path, &size);

    unsigned line_number = 0;
    for (const char *line = text; line < text + size;) {
        /* The last line may lack its newline; it then ends with the text. */
        const char *eol = memchr(line, '\n', (size_t)(text + size - line));
        if (!eol)
            eol = text + size;
        line_number++;
        const char *problem = board_line(line, (size_t)(eol - line), b, s);
        if (problem)
            die("board file %s, line %u: %s: %.*s", path, line_number, problem,
                (int)(eol - line > 200 ? 200 : eol - line), line);
        line = eol + 1;
    }
    /* Can be freed here because the board and the script hold numbers, not pointers into the text. */
    free(text);

    /* Chain each port's scripted values in file order. */
    for (unsigned i = s->count; i-- > 0;) {
        /* Links are index + 1, so 0 ends a chain. Going backwards and inserting at the head leaves
           file order: with entries 0 and 2 on one port, the head becomes 3, then next[0] = 3 and
           the head 1, which reads entry 0, then entry 2. */
        s->next[i] = s->head[s->port[i]];
        s->head[s->port[i]] = i + 1;
    }
}
