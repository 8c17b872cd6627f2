/* The session: requests written to one kdr session child, its answers read
 * back, one line each. */
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int kdr_next_line(struct kdr_lines *lines, const char **line, size_t *length) {
  for (;;) {
    char *from = lines->buffer + lines->start;
    char *feed = memchr(from, '\n', lines->end - lines->start);
    if (feed != NULL) {
      *feed = '\0';
      *line = from;
      *length = (size_t)(feed - from);
      lines->start = (size_t)(feed + 1 - lines->buffer);
      return 1;
    }
    if (lines->start > 0) {
      memmove(lines->buffer, from, lines->end - lines->start);
      lines->end -= lines->start;
      lines->start = 0;
    }
    if (lines->end == sizeof lines->buffer) {
      errno = EMSGSIZE;
      return -1;
    }
    ssize_t count = read(lines->fd, lines->buffer + lines->end, sizeof lines->buffer - lines->end);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return -1;
    if (count == 0) return 0;
    lines->end += (size_t)count;
  }
}

static void forget(struct kdr_session *session) {
  if (session->requests >= 0) close(session->requests);
  if (session->answers.fd >= 0) close(session->answers.fd);
  if (session->child.errors >= 0) close(session->child.errors);
  session->requests = session->answers.fd = session->child.errors = -1;
  session->child.pid = 0;
}

static int start(kdr_board *board) {
  struct kdr_session *session = &board->session;
  int requests[2], answers[2];
  if (kdr_make_pipe(requests) != 0)
    return kdr_fail(board, KDR_ESYSTEM, "no pipe for the kdr session: %s", strerror(errno));
  if (kdr_make_pipe(answers) != 0) {
    int error = errno;
    close(requests[0]);
    close(requests[1]);
    return kdr_fail(board, KDR_ESYSTEM, "no pipe for the kdr session: %s", strerror(error));
  }
  static const char *const arguments[] = {"session", NULL};
  char **argv = kdr_command(board, arguments);
  int code = argv == NULL ? kdr_fail(board, KDR_ESYSTEM, "no memory to start the kdr session")
                          : kdr_spawn(board, argv, requests[0], answers[1], &session->child);
  free(argv);
  close(requests[0]);
  close(answers[1]);
  if (code != KDR_OK) {
    close(requests[1]);
    close(answers[0]);
    return code;
  }
  session->owner = getpid();
  session->requests = requests[1];
  session->answers.fd = answers[0];
  session->answers.start = session->answers.end = 0;
  return KDR_OK;
}

/* Writes text whole. SIGPIPE is blocked in the calling thread meanwhile; one
 * that the write raised (the session gone) is taken back before the mask is
 * restored, so that it never reaches the caller, and a SIGPIPE of the
 * caller's own that was already pending is left as it was. */
static int write_requests(int fd, const char *text, size_t length) {
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  int was_pending = 0;
  if (sigismember(&previous, SIGPIPE)) {
    /* Blocked by the caller: one may be pending already. Unblocked, none is. */
    sigset_t pending;
    sigpending(&pending);
    was_pending = sigismember(&pending, SIGPIPE);
  }
  int result = 0;
  for (size_t sent = 0; sent < length; ) {
    ssize_t done = write(fd, text + sent, length - sent);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      result = -1;
      break;
    }
    sent += (size_t)done;
  }
  if (result != 0 && errno == EPIPE && !was_pending) {
    int error = errno;
    static const struct timespec no_wait = {0, 0};
    while (sigtimedwait(&pipe_signal, NULL, &no_wait) < 0 && errno == EINTR) continue;
    errno = error;
  }
  pthread_sigmask(SIG_SETMASK, &previous, NULL);
  return result;
}

int kdr_session_ready(kdr_board *board) {
  struct kdr_session *session = &board->session;
  if (session->child.pid != 0 && session->owner != getpid()) {
    /* Inherited through fork: the parent's session is not this process's to end. */
    forget(session);
  } else if (session->child.pid != 0) {
    int status;
    if (waitpid(session->child.pid, &status, WNOHANG) != 0) forget(session); /* ended since */
  }
  return session->child.pid != 0 ? KDR_OK : start(board);
}

/* The report of a session that ended while it owed answers; it is reaped. */
static int ended(kdr_board *board) {
  struct kdr_session *session = &board->session;
  int status;
  kdr_reap(&session->child, KDR_END_WAIT_SECONDS, &status);
  char *errors = kdr_read_errors(&session->child);
  char how[64], class_name[64] = "", message[256] = "";
  kdr_describe_status(status, how, sizeof how);
  if (errors != NULL) kdr_parse_report(errors, class_name, sizeof class_name, message,
                                       sizeof message);
  const char *said = errors != NULL ? errors : "";
  while (*said == '\n' || *said == ' ') ++said;
  size_t said_length = strlen(said);
  while (said_length > 0 && (said[said_length - 1] == '\n' || said[said_length - 1] == ' '))
    --said_length;
  int code;
  if (class_name[0] != '\0')
    code = kdr_fail(board, KDR_EENDED, "the kdr session %s before it answered: %s: %s; the "
                    "request may or may not have reached the board; the next call starts a "
                    "new session", how, class_name, message);
  else
    code = kdr_fail(board, KDR_EENDED, "the kdr session %s before it answered%s%.*s; the "
                    "request may or may not have reached the board; the next call starts a "
                    "new session", how, said_length > 0 ? ": " : "", (int)said_length, said);
  free(errors);
  forget(session);
  return code;
}

int kdr_session_exchange(kdr_board *board, const char *text, size_t length, size_t count,
                         kdr_take_answer *take, void *context) {
  struct kdr_session *session = &board->session;
  if (write_requests(session->requests, text, length) != 0) return ended(board);
  for (size_t index = 0; index < count; ++index) {
    const char *answer;
    size_t answer_length;
    int got = kdr_next_line(&session->answers, &answer, &answer_length);
    if (got == 0 || (got < 0 && errno != EMSGSIZE)) return ended(board);
    if (got < 0) {
      /* Out of step with the requests from here on: a new session next time. */
      kdr_session_end(board);
      return kdr_fail(board, KDR_EIO, "the kdr session answered a line of more than %d bytes",
                      KDR_LINE_MAX);
    }
    take(context, index, answer);
  }
  return KDR_OK;
}

void kdr_session_end(kdr_board *board) {
  struct kdr_session *session = &board->session;
  if (session->child.pid == 0) return;
  if (session->owner == getpid()) {
    /* The end of its input lets the session finish the request in hand. */
    close(session->requests);
    session->requests = -1;
    int status;
    kdr_reap(&session->child, KDR_END_WAIT_SECONDS, &status);
  }
  forget(session);
}
