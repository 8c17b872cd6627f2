/* The reports of failures, per thread and board, and the codes of the kdr
 * program's failures with what to do about each. */
#include "internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The report of the calling thread's last kdr_open(). */
static _Thread_local char open_report[KDR_REPORT_MAX];

static void set_report(kdr_board *board, char *text) {
  pthread_t self = pthread_self();
  pthread_mutex_lock(&board->reports_lock);
  struct kdr_report *report = board->reports;
  while (report != NULL && !pthread_equal(report->thread, self)) report = report->next;
  if (report == NULL && (report = calloc(1, sizeof *report)) != NULL) {
    report->thread = self;
    report->next = board->reports;
    board->reports = report;
  }
  if (report != NULL) {
    free(report->text);
    report->text = text;
  } else {
    free(text);
  }
  pthread_mutex_unlock(&board->reports_lock);
}

int kdr_fail_text(kdr_board *board, int code, const char *text) {
  return kdr_fail(board, code, "%s", text);
}

int kdr_fail(kdr_board *board, int code, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  if (board == NULL) {
    vsnprintf(open_report, sizeof open_report, format, arguments);
  } else {
    char *text = NULL;
    if (vasprintf(&text, format, arguments) < 0) text = NULL;
    set_report(board, text);
  }
  va_end(arguments);
  return code;
}

void kdr_free_reports(kdr_board *board) {
  for (struct kdr_report *report = board->reports, *next; report != NULL; report = next) {
    next = report->next;
    free(report->text);
    free(report);
  }
  board->reports = NULL;
}

KDR_API const char *kdr_last_report(kdr_board *board) {
  if (board == NULL) return open_report;
  const char *text = "";
  pthread_t self = pthread_self();
  pthread_mutex_lock(&board->reports_lock);
  for (struct kdr_report *report = board->reports; report != NULL; report = report->next) {
    if (pthread_equal(report->thread, self)) {
      /* A report that found no memory still gives its code's text. */
      text = report->text != NULL ? report->text : "the report of the failure found no memory";
      break;
    }
  }
  pthread_mutex_unlock(&board->reports_lock);
  return text;
}

KDR_API const char *kdr_strerror(int code) {
  switch (code) {
    case KDR_OK: return "success";
    case KDR_EINVAL: return "an argument is out of range; nothing was sent";
    case KDR_EBUSY: return "the board is busy: another program held it for 2 seconds";
    case KDR_EACCESS: return "no access to the board's port device";
    case KDR_ENODEV: return "no port device, or no kdr program";
    case KDR_EENDED: return "the kdr session ended before it answered";
    case KDR_EIO: return "a board operation failed";
    case KDR_ESYSTEM: return "the caller's own resources failed (processes, descriptors, memory)";
    case KDR_END: return "the sampling run has ended";
    default: return "unknown code";
  }
}

/* The kernel's lockdown mode in force, or "" when none or unknown. */
static void lockdown_mode(char *mode, size_t size) {
  mode[0] = '\0';
  FILE *file = fopen("/sys/kernel/security/lockdown", "re");
  if (file == NULL) return;
  char text[128];
  if (fgets(text, sizeof text, file) != NULL) {
    char *open = strchr(text, '['), *close = open != NULL ? strchr(open, ']') : NULL;
    if (close != NULL && strncmp(open + 1, "none]", 5) != 0)
      snprintf(mode, size, "%.*s", (int)(close - open - 1), open + 1);
  }
  fclose(file);
}

/* The code of a failure of the kdr program, and its explanation in text. */
static int explain(const char *class_name, int io_code, const char *said, char *text,
                   size_t size) {
  if (strcmp(class_name, "EConvertError") == 0) {
    snprintf(text, size, "the kdr program refused a number (%s)", said);
    return KDR_EIO;
  }
  if (strcmp(class_name, "EInOutError") != 0) {
    snprintf(text, size, "the kdr program failed (%s)", said);
    return KDR_EIO;
  }
  if (io_code == 11) {
    snprintf(text, size, "the board is busy: another program held it for 2 seconds (%s); no "
             "port was touched, try again", said);
    return KDR_EBUSY;
  }
  if (io_code == 2) {
    snprintf(text, size, "there is no port device /dev/port (%s): the board is reached only on "
             "a PC that has one", said);
    return KDR_ENODEV;
  }
  if (io_code != 1 && io_code != 13) {
    snprintf(text, size, "a board operation failed (%s)", said);
    return KDR_EIO;
  }
  char mode[64], why[160];
  lockdown_mode(mode, sizeof mode);
  if (io_code == 1 && mode[0] != '\0')
    snprintf(why, sizeof why, "the kernel runs in lockdown mode '%s', which forbids /dev/port",
             mode);
  else if (io_code == 1)
    snprintf(why, sizeof why, "the kdr program lacks the capability CAP_SYS_RAWIO (or kernel "
             "lockdown forbids /dev/port)");
  else
    snprintf(why, sizeof why, "this user may not open /dev/port for reading and writing");
  snprintf(text, size, "no access to the board (%s): %s; run 'kdr-access check' to see what is "
           "missing; users of the board belong to the group 'kdr' (sudo adduser $USER kdr, then "
           "log in again)", said, why);
  return KDR_EACCESS;
}

int kdr_explain_answer(const char *request, const char *answer, char *text, size_t size) {
  if (strncmp(answer, "fail ", 5) != 0) {
    snprintf(text, size, "unexpected answer '%s' of the kdr session to '%s'", answer, request);
    return KDR_EIO;
  }
  const char *rest = answer + 5;
  const char *space = strchr(rest, ' ');
  size_t class_length = space != NULL ? (size_t)(space - rest) : strlen(rest);
  char class_name[64];
  snprintf(class_name, sizeof class_name, "%.*s", (int)class_length, rest);
  int io_code = -1;
  const char *message = "";
  if (space != NULL) {
    char *end;
    long number = strtol(space + 1, &end, 10);
    if (end != space + 1 && (*end == ' ' || *end == '\0')) io_code = (int)number;
    const char *after = strchr(space + 1, ' ');
    message = after != NULL ? after + 1 : "";
  }
  char said[512];
  snprintf(said, sizeof said, "%s%s%s", class_name, *message ? ": " : "", message);
  return explain(class_name, io_code, said, text, size);
}

void kdr_parse_report(const char *errors, char *class_name, size_t class_size, char *message,
                      size_t message_size) {
  class_name[0] = message[0] = '\0';
  for (const char *line = errors; line != NULL && *line != '\0'; ) {
    const char *end = strchr(line, '\n');
    static const char prefix[] = "Exception ";
    const char *module = strstr(line, " dans le module ");
    if (strncmp(line, prefix, sizeof prefix - 1) == 0 && module != NULL &&
        (end == NULL || module < end)) {
      const char *name = line + sizeof prefix - 1;
      snprintf(class_name, class_size, "%.*s", (int)(module - name), name);
      if (end != NULL) {
        const char *next = end + 1, *next_end = strchr(next, '\n');
        size_t length = next_end != NULL ? (size_t)(next_end - next) : strlen(next);
        snprintf(message, message_size, "%.*s", (int)length, next);
      }
      return;
    }
    line = end != NULL ? end + 1 : NULL;
  }
}

/* The error code that an I/O failure's message stands for, or -1. */
static int io_code_of(const char *message) {
  static const struct { const char *text; int code; } fixed[] = {
    {"Fichier introuvable", 2},     {"Nom de fichier incorrect", 3},
    {"Trop de fichiers ouverts", 4}, {"Accès au fichier refusé", 5},
    {"Lecture au-delà de la fin de fichier", 100}, {"Disque plein", 101},
    {"Saisie numérique incorrecte", 106},
  };
  int code, used = 0;
  if (sscanf(message, "Erreur E/S %d%n", &code, &used) == 1 &&
      (message[used] == '\0' || strcmp(message + used, ".") == 0))
    return code;
  size_t length = strlen(message);
  if (length > 0 && message[length - 1] == '.') --length;
  for (size_t index = 0; index < sizeof fixed / sizeof fixed[0]; ++index)
    if (strlen(fixed[index].text) == length && strncmp(fixed[index].text, message, length) == 0)
      return fixed[index].code;
  return -1;
}

int kdr_failure_report(kdr_board *board, const char *what, const char *errors) {
  char class_name[64], message[256];
  kdr_parse_report(errors, class_name, sizeof class_name, message, sizeof message);
  if (class_name[0] == '\0') {
    size_t length = strlen(errors);
    while (length > 0 && errors[length - 1] == '\n') --length;
    return kdr_fail(board, KDR_EIO, "%s failed: %.*s", what, (int)length,
                    length > 0 ? errors : "no message");
  }
  char said[512], text[1024];
  snprintf(said, sizeof said, "%s: %s", class_name, message);
  int code = explain(class_name, strcmp(class_name, "EInOutError") == 0 ? io_code_of(message) : -1,
                     said, text, sizeof text);
  return kdr_fail_text(board, code, text);
}
