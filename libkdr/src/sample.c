/* Sampling at a set rate: a kdr sample run of its own, one JSON line a
 * record, its values read in the channels' order. */
#include "internal.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct kdr_sampling {
  kdr_board *board; /* for its reports and its C locale */
  struct kdr_child child;
  pid_t owner;
  size_t channels;
  struct kdr_lines records;
};

static const struct { const char *name; int count; } functions[] = {
  {"ead", KDR_ANALOG_INPUTS}, {"ea", KDR_ANALOG_INPUTS}, /* ead before ea */
  {"eb", KDR_DIGITAL_CHANNELS}, {"sb", KDR_DIGITAL_CHANNELS},
};

static int parse_number(const char **text, int *number) {
  const char *at = *text;
  if (*at < '0' || *at > '9') return 0;
  long value = 0;
  while (*at >= '0' && *at <= '9' && value < 1000) value = value * 10 + (*at++ - '0');
  *number = (int)value;
  *text = at;
  return 1;
}

/* The count of channels of the list such as "ead0-3,eb0", or 0 with the report set. */
static size_t count_channels(kdr_board *board, const char *list) {
  static const char help[] = "channels are ead0-ead7 (volts), ea0-ea7 (raw), eb0-eb15 "
                             "(digital inputs) and sb0-sb15 (digital outputs), or ranges such "
                             "as ead0-3";
  enum { kFunctions = sizeof functions / sizeof functions[0] };
  unsigned char seen[kFunctions][KDR_DIGITAL_CHANNELS] = {{0}};
  size_t count = 0;
  for (const char *item = list;; ++item) {
    const char *end = strchr(item, ',');
    size_t length = end != NULL ? (size_t)(end - item) : strlen(item);
    size_t function = 0;
    while (function < kFunctions && strncasecmp(item, functions[function].name,
                                   strlen(functions[function].name)) != 0) ++function;
    const char *at = item + (function < kFunctions ? strlen(functions[function].name) : 0);
    int low = 0, high = 0;
    int ok = function < kFunctions && parse_number(&at, &low);
    high = low;
    if (ok && *at == '-') {
      ++at;
      ok = parse_number(&at, &high);
    }
    if (!ok || at != item + length || low > high || high >= functions[function].count) {
      kdr_fail(board, KDR_EINVAL, "no such channel '%.*s': %s", (int)length, item, help);
      return 0;
    }
    for (int number = low; number <= high; ++number) {
      if (seen[function][number]++) {
        kdr_fail(board, KDR_EINVAL, "the channel %s%d is given twice", functions[function].name,
                 number);
        return 0;
      }
      ++count;
    }
    if (end == NULL) return count;
    item = end;
  }
}

KDR_API int kdr_sample_open(kdr_sampling **opened, kdr_board *board, const char *channels,
                            double rate, unsigned long count) {
  if (opened == NULL || board == NULL)
    return kdr_fail(board, KDR_EINVAL, "kdr_sample_open needs a board and a place for the run");
  *opened = NULL;
  if (channels == NULL || *channels == '\0')
    return kdr_fail(board, KDR_EINVAL, "give at least one channel");
  if (!(rate > 0 && isfinite(rate)))
    return kdr_fail(board, KDR_EINVAL, "the sampling rate must be a positive number of scans a "
                    "second");
  size_t channel_count = count_channels(board, channels);
  if (channel_count == 0) return KDR_EINVAL;
  /* Plain decimals with a full stop, whatever the caller's locale. */
  char rate_text[64], count_text[32];
  locale_t previous = uselocale(board->c_locale);
  int length = snprintf(rate_text, sizeof rate_text, "%.9f", rate);
  uselocale(previous);
  if (length < 0 || (size_t)length >= sizeof rate_text)
    return kdr_fail(board, KDR_EINVAL, "the sampling rate %g is beyond any the board reaches", rate);
  while (rate_text[length - 1] == '0' && rate_text[length - 2] != '.') rate_text[--length] = '\0';
  snprintf(count_text, sizeof count_text, "%lu", count);
  /* The list as kdr takes it: lower case. */
  char *list = strdup(channels);
  for (char *letter = list; letter != NULL && *letter != '\0'; ++letter)
    *letter = (char)tolower((unsigned char)*letter);
  const char *with_count[] = {"sample", "-r", rate_text, "-n", count_text, "--format", "jsonl",
                              list, NULL};
  const char *without_count[] = {"sample", "-r", rate_text, "--format", "jsonl", list, NULL};
  kdr_sampling *sampling = calloc(1, sizeof *sampling);
  char **argv = list == NULL ? NULL : kdr_command(board, count > 0 ? with_count : without_count);
  int pipe_ends[2] = {-1, -1};
  int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nothing >= 0) nothing = kdr_above_standard(nothing);
  int code = KDR_OK;
  if (sampling == NULL || argv == NULL)
    code = kdr_fail(board, KDR_ESYSTEM, "no memory for a sampling run");
  else if (nothing < 0 || kdr_make_pipe(pipe_ends) != 0)
    code = kdr_fail(board, KDR_ESYSTEM, "no descriptors for a sampling run: %s", strerror(errno));
  else
    code = kdr_spawn(board, argv, nothing, pipe_ends[1], &sampling->child);
  free(argv);
  free(list);
  if (nothing >= 0) close(nothing);
  if (pipe_ends[1] >= 0) close(pipe_ends[1]);
  if (code != KDR_OK) {
    if (pipe_ends[0] >= 0) close(pipe_ends[0]);
    free(sampling);
    return code;
  }
  sampling->board = board;
  sampling->owner = getpid();
  sampling->channels = channel_count;
  sampling->records.fd = pipe_ends[0];
  *opened = sampling;
  return KDR_OK;
}

/* The number after "\"key\":" in the line. */
static int field(const char *line, const char *key, locale_t c, double *number) {
  char pattern[32];
  snprintf(pattern, sizeof pattern, "\"%s\":", key);
  const char *at = strstr(line, pattern);
  if (at == NULL) return 0;
  char *end;
  *number = strtod_l(at + strlen(pattern), &end, c);
  return end != at + strlen(pattern);
}

/* "2027-01-03T22:53:09.113465Z" in seconds since the epoch. */
static int wall_time(const char *line, double *seconds) {
  const char *at = strstr(line, "\"time\":\"");
  struct tm fields = {0};
  int fraction_at = 0, end_at = 0;
  if (at == NULL || sscanf(at + 8, "%4d-%2d-%2dT%2d:%2d:%2d%n", &fields.tm_year, &fields.tm_mon,
                           &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec,
                           &fraction_at) != 6)
    return 0;
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  double fraction = 0, unit = 0.1;
  const char *digit = at + 8 + fraction_at;
  if (*digit == '.')
    for (++digit; *digit >= '0' && *digit <= '9'; ++digit, unit /= 10) fraction += (*digit - '0') * unit;
  end_at = *digit == 'Z';
  *seconds = (double)timegm(&fields) + fraction;
  return end_at;
}

/* The values object's numbers, in order, whatever their keys. */
static int values(const char *line, locale_t c, struct kdr_record *record, size_t expected) {
  const char *at = strstr(line, "\"values\":{");
  if (at == NULL) return 0;
  at += 10;
  record->count = 0;
  while (*at == '"') {
    for (++at; *at != '"'; ++at) {
      if (*at == '\0') return 0;
      if (*at == '\\' && at[1] != '\0') ++at;
    }
    if (*++at != ':') return 0;
    char *end;
    double number = strtod_l(at + 1, &end, c);
    if (end == at + 1 || record->count == KDR_SAMPLE_CHANNELS_MAX) return 0;
    record->values[record->count++] = number;
    at = end;
    if (*at == ',') ++at;
  }
  return *at == '}' && record->count == expected;
}

/* The end of the run: KDR_END after a normal end, or its failure. */
static int run_end(kdr_sampling *sampling) {
  kdr_board *board = sampling->board;
  int status;
  kdr_reap(&sampling->child, KDR_END_WAIT_SECONDS, &status);
  char *errors = kdr_read_errors(&sampling->child);
  const char *said = errors != NULL ? errors : "";
  const int exit_status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  int code;
  if (exit_status == 0) {
    code = KDR_END;
  } else if (exit_status == 1) {
    code = kdr_failure_report(board, "sampling", said);
  } else if (exit_status == 2) {
    size_t length = strlen(said);
    while (length > 0 && said[length - 1] == '\n') --length;
    code = kdr_fail(board, KDR_EINVAL, "kdr sample refused the run: %.*s", (int)length, said);
  } else {
    char how[64];
    kdr_describe_status(status, how, sizeof how);
    code = kdr_fail(board, KDR_EENDED, "the sampling run %s: %s", how, said);
  }
  free(errors);
  return code;
}

KDR_API int kdr_sample_next(kdr_sampling *sampling, struct kdr_record *record) {
  if (sampling == NULL || record == NULL)
    return kdr_fail(sampling != NULL ? sampling->board : NULL, KDR_EINVAL,
                    "kdr_sample_next needs a sampling run and a record");
  if (sampling->child.pid == 0) return KDR_END;  /* its end read, the run reaped */
  const char *line;
  size_t length;
  int got = kdr_next_line(&sampling->records, &line, &length);
  if (got <= 0) return run_end(sampling);
  locale_t c = sampling->board->c_locale;
  double seq, missed;
  if (!field(line, "seq", c, &seq) || !field(line, "monotonic", c, &record->monotonic) ||
      !field(line, "missed", c, &missed) || !wall_time(line, &record->time) ||
      !values(line, c, record, sampling->channels))
    return kdr_fail(sampling->board, KDR_EIO, "a sampling record of %zu channels cannot be "
                    "read: %s", sampling->channels, line);
  record->seq = (unsigned long long)seq;
  record->missed = (unsigned long long)missed;
  return KDR_OK;
}

KDR_API void kdr_sample_close(kdr_sampling *sampling) {
  if (sampling == NULL) return;
  if (sampling->child.pid != 0 && sampling->owner == getpid()) {
    /* SIGTERM ends the run after its current scan. */
    kill(sampling->child.pid, SIGTERM);
    close(sampling->records.fd);
    sampling->records.fd = -1;
    int status;
    kdr_reap(&sampling->child, KDR_END_WAIT_SECONDS, &status);
  }
  if (sampling->records.fd >= 0) close(sampling->records.fd);
  if (sampling->child.errors >= 0) close(sampling->child.errors);
  free(sampling);
}
