/* The board: its opening and closing, and the calls in the board's units. */
#include "internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void free_board(kdr_board *board) {
  kdr_free_strings(board->launcher);
  free(board->program);
  kdr_free_strings(board->environment);
  if (board->c_locale != (locale_t)0) freelocale(board->c_locale);
  kdr_free_reports(board);
  pthread_mutex_destroy(&board->lock);
  pthread_mutex_destroy(&board->reports_lock);
  free(board);
}

static char **copy_launcher(const char *const *launcher) {
  size_t count = 0;
  while (launcher != NULL && launcher[count] != NULL) ++count;
  char **copy = calloc(count + 1, sizeof *copy);
  for (size_t index = 0; copy != NULL && index < count; ++index) {
    if ((copy[index] = strdup(launcher[index])) == NULL) {
      kdr_free_strings(copy);
      return NULL;
    }
  }
  return copy;
}

KDR_API int kdr_open(kdr_board **opened, const char *const *launcher) {
  if (opened == NULL) return kdr_fail(NULL, KDR_EINVAL, "kdr_open needs a place for the board");
  *opened = NULL;
  kdr_board *board = calloc(1, sizeof *board);
  if (board == NULL) return kdr_fail(NULL, KDR_ESYSTEM, "no memory for a board");
  pthread_mutex_init(&board->lock, NULL);
  pthread_mutex_init(&board->reports_lock, NULL);
  board->session.answers.fd = board->session.child.errors = board->session.requests = -1;
  board->launcher = copy_launcher(launcher);
  board->environment = kdr_child_environment();
  board->c_locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  if (board->launcher == NULL || board->environment == NULL || board->c_locale == (locale_t)0) {
    free_board(board);
    return kdr_fail(NULL, KDR_ESYSTEM, "no memory for a board");
  }
  board->program = kdr_find_program();
  if (board->program == NULL) {
    free_board(board);
    return KDR_ENODEV;
  }
  int code = kdr_session_ready(board);
  if (code != KDR_OK) {
    kdr_fail_text(NULL, code, kdr_last_report(board));
    free_board(board);
    return code;
  }
  *opened = board;
  return KDR_OK;
}

KDR_API void kdr_close(kdr_board *board) {
  if (board == NULL) return;
  pthread_mutex_lock(&board->lock);
  kdr_session_end(board);
  pthread_mutex_unlock(&board->lock);
  free_board(board);
}

/* One request; what it answered in *number. */
static int one(kdr_board *board, enum kdr_operation operation, int channel, double value,
               double *number) {
  struct kdr_request request = {operation, channel, value, 0.0, KDR_OK};
  int code = kdr_batch(board, &request, 1);
  *number = request.result;
  return code;
}

/* Refused before anything is sent. */
static int no_place(kdr_board *board) {
  return kdr_fail(board, KDR_EINVAL, "no place given for the result");
}

/* A request answered by a state: *on is 1 for on, and is set only on success. */
static int one_state(kdr_board *board, enum kdr_operation operation, int channel, int *on) {
  if (on == NULL) return no_place(board);
  double number = 0.0;
  int code = one(board, operation, channel, 0.0, &number);
  if (code == KDR_OK) *on = number == 1.0;
  return code;
}

KDR_API int kdr_read_analog(kdr_board *board, int channel, double *volts) {
  if (volts == NULL) return no_place(board);
  double number = 0.0;
  int code = one(board, KDR_READ_ANALOG, channel, 0.0, &number);
  if (code == KDR_OK) *volts = number;
  return code;
}

KDR_API int kdr_read_analog_raw(kdr_board *board, int channel, int *value) {
  if (value == NULL) return no_place(board);
  double number = 0.0;
  int code = one(board, KDR_READ_ANALOG_RAW, channel, 0.0, &number);
  if (code == KDR_OK) *value = (int)number;
  return code;
}

KDR_API int kdr_write_analog(kdr_board *board, int channel, double volts, double *written) {
  double number = 0.0;
  int code = one(board, KDR_WRITE_ANALOG, channel, volts, &number);
  if (code == KDR_OK && written != NULL) *written = number;
  return code;
}

KDR_API int kdr_write_analog_raw(kdr_board *board, int channel, int value) {
  double number = 0.0;
  return one(board, KDR_WRITE_ANALOG_RAW, channel, value, &number);
}

KDR_API int kdr_read_digital(kdr_board *board, int channel, int *on) {
  return one_state(board, KDR_READ_DIGITAL, channel, on);
}

KDR_API int kdr_write_digital(kdr_board *board, int channel, int on) {
  double number = 0.0;
  return one(board, KDR_WRITE_DIGITAL, channel, on, &number);
}

KDR_API int kdr_digital_output(kdr_board *board, int channel, int *on) {
  return one_state(board, KDR_DIGITAL_OUTPUT, channel, on);
}

KDR_API int kdr_read_digital_all(kdr_board *board, unsigned *mask) {
  if (mask == NULL) return kdr_fail(board, KDR_EINVAL, "no place given for the mask");
  struct kdr_request requests[KDR_DIGITAL_CHANNELS];
  for (int channel = 0; channel < KDR_DIGITAL_CHANNELS; ++channel)
    requests[channel] = (struct kdr_request){KDR_READ_DIGITAL, channel, 0.0, 0.0, KDR_OK};
  int code = kdr_batch(board, requests, KDR_DIGITAL_CHANNELS);
  if (code != KDR_OK) return code;
  unsigned bits = 0;
  for (int channel = 0; channel < KDR_DIGITAL_CHANNELS; ++channel)
    if (requests[channel].result == 1.0) bits |= 1u << channel;
  *mask = bits;
  return KDR_OK;
}

/* A text answer: ISO-8859-1 from the board, UTF-8 for the caller. */
struct text_answer {
  kdr_board *board;
  const char *request;
  char *text;
  size_t size;
  int code;
};

static void take_text(void *context, size_t index, const char *answer) {
  (void)index;
  struct text_answer *wanted = context;
  if (strncmp(answer, "ok ", 3) != 0) {
    char report[KDR_REPORT_MAX];
    wanted->code = kdr_explain_answer(wanted->request, answer, report, sizeof report);
    kdr_fail_text(wanted->board, wanted->code, report);
    return;
  }
  size_t at = 0;
  for (const unsigned char *byte = (const unsigned char *)answer + 3; *byte != 0; ++byte) {
    size_t need = *byte < 0x80 ? 1 : 2;
    if (at + need >= wanted->size) break; /* cut at a whole character */
    if (need == 1) {
      wanted->text[at++] = (char)*byte;
    } else {
      wanted->text[at++] = (char)(0xC0 | (*byte >> 6));
      wanted->text[at++] = (char)(0x80 | (*byte & 0x3F));
    }
  }
  wanted->text[at] = '\0';
  wanted->code = KDR_OK;
}

static int text_call(kdr_board *board, const char *request, char *text, size_t size) {
  if (board == NULL) return kdr_fail(NULL, KDR_EINVAL, "no board given");
  if (text == NULL || size < KDR_TEXT_MAX)
    return kdr_fail(board, KDR_EINVAL, "the text needs a buffer of at least %d bytes, not %zu; "
                    "nothing was sent", KDR_TEXT_MAX, text == NULL ? (size_t)0 : size);
  struct text_answer wanted = {board, request, text, size, KDR_OK};
  char line[32];
  size_t length = (size_t)snprintf(line, sizeof line, "%s\n", request);
  pthread_mutex_lock(&board->lock);
  int code = kdr_session_ready(board);
  if (code == KDR_OK) code = kdr_session_exchange(board, line, length, 1, take_text, &wanted);
  pthread_mutex_unlock(&board->lock);
  return code != KDR_OK ? code : wanted.code;
}

KDR_API int kdr_title(kdr_board *board, char *text, size_t size) {
  return text_call(board, "titre", text, size);
}

KDR_API int kdr_detail(kdr_board *board, char *text, size_t size) {
  return text_call(board, "detail", text, size);
}
