/* Requests to the session: checked, written at once, their answers read in turn. */
#include "internal.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Requests written before their answers are read: far below what the
 * pipe holds, so that neither side waits for the other to read. */
#define KDR_CHUNK 64

/* The byte that the board writes for volts (0 to 9 V): volts x 255 / 9 to
 * the nearest integer, an exact half to the even one, decided on the exact
 * product (fma gives the rounding error of volts x 255). */
static int nearest_byte(double volts) {
  double product = volts * 255.0;
  double error = fma(volts, 255.0, -product);
  int byte = (int)floor(product / 9.0);
  double rest = product - 9.0 * byte; /* exact: within a factor of 2 */
  if (rest < 0) {
    --byte;
    rest += 9.0;
  } else if (rest >= 9.0) {
    ++byte;
    rest -= 9.0;
  }
  double beyond_half = (2.0 * rest - 9.0) + 2.0 * error;
  if (beyond_half > 0 || (beyond_half == 0 && (byte & 1))) ++byte;
  return byte;
}

static int refuse(kdr_board *board, size_t count, size_t index, const char *format,
                  double value) {
  char what[160];
  snprintf(what, sizeof what, format, value);
  if (count == 1) return kdr_fail(board, KDR_EINVAL, "%s; nothing was sent", what);
  return kdr_fail(board, KDR_EINVAL, "request %zu of the batch: %s; nothing was sent", index,
                  what);
}

static int check(kdr_board *board, const struct kdr_request *request, size_t count,
                 size_t index) {
  int channel = request->channel;
  double value = request->value;
  switch (request->operation) {
    case KDR_READ_ANALOG:
    case KDR_READ_ANALOG_RAW:
      if (channel < 0 || channel >= KDR_ANALOG_INPUTS)
        return refuse(board, count, index, "the analog input channel must be 0 to 7, not %g",
                      (double)channel);
      return KDR_OK;
    case KDR_WRITE_ANALOG:
    case KDR_WRITE_ANALOG_RAW:
      if (channel < 0 || channel >= KDR_ANALOG_OUTPUTS)
        return refuse(board, count, index, "the analog output channel must be 0 or 1, not %g",
                      (double)channel);
      if (request->operation == KDR_WRITE_ANALOG && !(value >= 0.0 && value <= 9.0))
        return refuse(board, count, index, "the analog output voltage must be 0 to 9 V, not %g",
                      value);
      if (request->operation == KDR_WRITE_ANALOG_RAW &&
          !(value >= 0 && value <= 255 && value == floor(value)))
        return refuse(board, count, index,
                      "the raw analog output value must be a whole number from 0 to 255, not %g",
                      value);
      return KDR_OK;
    case KDR_READ_DIGITAL:
    case KDR_WRITE_DIGITAL:
    case KDR_DIGITAL_OUTPUT:
      if (channel < 0 || channel >= KDR_DIGITAL_CHANNELS)
        return refuse(board, count, index, "the digital channel must be 0 to 15, not %g",
                      (double)channel);
      if (request->operation == KDR_WRITE_DIGITAL && value != 0.0 && value != 1.0)
        return refuse(board, count, index, "a digital output is set with 1 or 0, not %g",
                      value);
      return KDR_OK;
  }
  return refuse(board, count, index, "no such operation %g", (double)request->operation);
}

/* The request's line, with its line feed; its length. */
static int request_line(const struct kdr_request *request, char *line, size_t size) {
  int channel = request->channel;
  switch (request->operation) {
    case KDR_READ_ANALOG: return snprintf(line, size, "ead %d\n", channel);
    case KDR_READ_ANALOG_RAW: return snprintf(line, size, "ea %d\n", channel);
    /* The byte goes as such, so that what is returned is exactly what was written. */
    case KDR_WRITE_ANALOG:
      return snprintf(line, size, "sa %d %d\n", channel, nearest_byte(request->value));
    case KDR_WRITE_ANALOG_RAW: return snprintf(line, size, "sa %d %d\n", channel,
                                               (int)request->value);
    case KDR_READ_DIGITAL: return snprintf(line, size, "eb %d\n", channel);
    case KDR_WRITE_DIGITAL: return snprintf(line, size, "sb %d %d\n", channel,
                                            request->value != 0.0 ? 1 : 0);
    case KDR_DIGITAL_OUTPUT: return snprintf(line, size, "sb %d 2\n", channel);
  }
  return 0;
}

struct answers {
  kdr_board *board;
  struct kdr_request *requests;
  int first_failure;
  char report[KDR_REPORT_MAX];
};

static void take(void *context, size_t index, const char *answer) {
  struct answers *answers = context;
  struct kdr_request *request = &answers->requests[index];
  if (strncmp(answer, "ok ", 3) == 0) {
    const char *text = answer + 3;
    char *end;
    double number = request->operation == KDR_READ_ANALOG
                        ? strtod_l(text, &end, answers->board->c_locale)
                        : (double)strtol(text, &end, 10);
    if (end != text && *end == '\0') {
      request->result = request->operation == KDR_WRITE_ANALOG ? number * 9.0 / 255.0 : number;
      request->status = KDR_OK;
      return;
    }
  }
  /* The request as it was sent, without its line feed, for the report. */
  char sent[64], report[KDR_REPORT_MAX];
  const int length = request_line(request, sent, sizeof sent);
  if (length > 0 && sent[length - 1] == '\n') sent[length - 1] = '\0';
  const int code = kdr_explain_answer(sent, answer, report, sizeof report);
  request->status = code;
  if (answers->first_failure == KDR_OK) {
    answers->first_failure = code;
    memcpy(answers->report, report, sizeof report);
  }
}

KDR_API int kdr_batch(kdr_board *board, struct kdr_request *requests, size_t count) {
  if (board == NULL) return kdr_fail(NULL, KDR_EINVAL, "no board given");
  if (requests == NULL && count > 0)
    return kdr_fail(board, KDR_EINVAL, "no requests given for a batch of %zu", count);
  for (size_t index = 0; index < count; ++index) {
    requests[index].status = KDR_EINVAL;
    int code = check(board, &requests[index], count, index);
    if (code != KDR_OK) return code;
  }
  pthread_mutex_lock(&board->lock);
  struct answers answers = {.board = board, .first_failure = KDR_OK};
  int code = kdr_session_ready(board);
  for (size_t done = 0; code == KDR_OK && done < count; done += KDR_CHUNK) {
    size_t chunk = count - done < KDR_CHUNK ? count - done : KDR_CHUNK;
    char text[KDR_CHUNK * 32];
    size_t length = 0;
    for (size_t index = 0; index < chunk; ++index)
      length += (size_t)request_line(&requests[done + index], text + length,
                                     sizeof text - length);
    answers.requests = requests + done;
    code = kdr_session_exchange(board, text, length, chunk, take, &answers);
  }
  if (code != KDR_OK) {
    for (size_t index = 0; index < count; ++index)
      if (requests[index].status == KDR_EINVAL) requests[index].status = code;
  } else if (answers.first_failure != KDR_OK) {
    code = kdr_fail_text(board, answers.first_failure, answers.report);
  }
  pthread_mutex_unlock(&board->lock);
  return code;
}
