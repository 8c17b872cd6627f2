#include "kdrcmd/session.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "board/board.h"
#include "failure/failure.h"
#include "frontend/command.h"
#include "kdrcmd/terminal_stop.h"
#include "kdrcmd/text_buffer.h"
#include "kdrcmd/usage.h"
#include "kdrcmd/waiting.h"
#include "number/numeric.h"
#include "port/board_lock.h"
#include "port/port.h"

namespace kdr {
namespace {

// The peer is a program: numbers always use a full stop.
constexpr char kRequestDecimalMark = '.';
constexpr size_t kRequestCapacity = 4096;
constexpr size_t kWordsTaken = 3;  // the name and two numbers; more are ignored

// ---- requests ----------------------------------------------------------------

struct Input {
  // A whole request and its NUL always fit after the unread bytes are moved down.
  char buffer[4 * kRequestCapacity];
  size_t start, end;
  bool at_end;
  bool skipping;  // inside a line found too long, up to its line feed
};

Input g_input;

enum class Got : unsigned char { Request, TooLong, End };

[[noreturn]] void EndOnStreamFailure(const char* stream, int error) {
  Complain("session: ", stream, ": ", std::strerror(error));
  _exit(1);
}

void FlushAnswers();

void ReadMore() {
  // The answers of the requests in hand go out before the wait for more.
  FlushAnswers();
  std::memmove(g_input.buffer, g_input.buffer + g_input.start, g_input.end - g_input.start);
  g_input.end -= g_input.start;
  g_input.start = 0;
  for (;;) {
    ssize_t count = read(STDIN_FILENO, g_input.buffer + g_input.end, sizeof g_input.buffer - 1 - g_input.end);
    if (count > 0) {
      g_input.end += static_cast<size_t>(count);
      return;
    }
    if (count == 0) {
      g_input.at_end = true;
      return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitUntilReady(STDIN_FILENO, POLLIN);
    } else if (errno != EINTR) {
      EndOnStreamFailure("standard input", errno);
    }
  }
}

// A line's length without the carriage return that a terminal of another system
// sends before the line feed.
size_t WithoutCarriageReturn(const char* line, size_t length) {
  return length > 0 && line[length - 1] == '\r' ? length - 1 : length;
}

// The next request, NUL-terminated in place of its line feed (and of a carriage
// return before it).
Got NextRequest(char** line, size_t* length) {
  for (;;) {
    char* from = g_input.buffer + g_input.start;
    const size_t unread = g_input.end - g_input.start;
    if (char* line_feed = static_cast<char*>(std::memchr(from, '\n', unread))) {
      const size_t count = static_cast<size_t>(line_feed - from);
      g_input.start += count + 1;
      if (g_input.skipping) {
        g_input.skipping = false;
        continue;
      }
      const size_t kept = WithoutCarriageReturn(from, count);
      if (kept > kRequestCapacity) return Got::TooLong;
      from[kept] = '\0';
      *line = from;
      *length = kept;
      return Got::Request;
    }
    if (g_input.skipping) {
      g_input.start = g_input.end;
    } else if (unread > kRequestCapacity + 1) {  // room for a carriage return
      g_input.skipping = true;
      g_input.start = g_input.end;
      return Got::TooLong;
    }
    if (g_input.at_end) {
      g_input.skipping = false;
      if (g_input.start == g_input.end) return Got::End;
      // A last line without its line feed is a request too.
      const size_t kept = WithoutCarriageReturn(from, unread);
      g_input.start = g_input.end;
      if (kept > kRequestCapacity) return Got::TooLong;
      from[kept] = '\0';
      *line = from;
      *length = kept;
      return Got::Request;
    }
    ReadMore();
  }
}

// ---- answers -----------------------------------------------------------------

TextBuffer<3 * kRequestCapacity - 1> g_answer;

void Begin(const char* kind) {
  g_answer.length = 0;
  g_answer.Add(kind);
  g_answer.Add(" ");
}

void Add(const char* text, size_t count) { g_answer.Add(text, count); }

void Add(const char* text) { g_answer.Add(text); }

// Answers wait here while requests already read remain: a peer that writes a
// batch of requests gets their answers in one write, not one wake-up an answer.
// They go out whenever the session would wait for input, so a peer that waits
// for each answer gets it at once; and after kMostHeldAnswers or kLongestHoldNs,
// so that a peer that streams its requests (a file, a pipe kept full) gets its
// answers as they come, not when the input runs dry.
constexpr size_t kMostHeldAnswers = 32;
constexpr int64_t kLongestHoldNs = 1'000'000;

struct Output {
  char bytes[4 * kRequestCapacity];
  size_t length;
  size_t answers;
  int64_t first_held_ns;  // when the oldest answer held was made
};

Output g_output;

void FlushAnswers() {
  const char* bytes = g_output.bytes;
  size_t left = g_output.length;
  g_output.length = 0;
  g_output.answers = 0;
  while (left > 0) {
    ssize_t written = write(STDOUT_FILENO, bytes, left);
    if (written == -1) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        WaitUntilReady(STDOUT_FILENO, POLLOUT);
        continue;
      }
      EndOnStreamFailure("standard output", errno);
    }
    bytes += written;
    left -= static_cast<size_t>(written);
  }
}

// The line with its line feed, whole in one write: a pipe's reader gets it whole.
void Send() {
  g_answer.EndLine();
  if (g_answer.length > sizeof g_output.bytes - g_output.length) FlushAnswers();
  const int64_t now = NowNs(CLOCK_MONOTONIC);
  if (g_output.answers == 0) g_output.first_held_ns = now;
  std::memcpy(g_output.bytes + g_output.length, g_answer.bytes, g_answer.length);
  g_output.length += g_answer.length;
  if (++g_output.answers >= kMostHeldAnswers || now - g_output.first_held_ns >= kLongestHoldNs) FlushAnswers();
}

void AnswerError(const char* text) {
  Begin("error");
  Add(text);
  Send();
}

// Exactly kdrio's line; "invalid" where it is the in-band answer to a number out of
// range (and the read-backs' constant answer), which no result ever equals.
void AnswerResult(const BoardResult& result) {
  char text[kFormatRealCapacity];
  size_t length = 0;
  bool invalid = false;
  switch (result.kind) {
    case ResultKind::Integer:
      length = FormatInteger(result.integer, text);
      invalid = result.integer == kInvalidResult;
      break;
    case ResultKind::Real:
      length = FormatReal(result.real, 10, 5, text);
      invalid = result.real == kInvalidReal || result.real == ReadingInVolts(kInvalidResult);
      break;
    case ResultKind::Text:
      Begin(result.text[0] == '\0' ? "invalid" : "ok");
      Add(result.text);
      Send();
      return;
  }
  Begin(invalid ? "invalid" : "ok");
  Add(text, length);
  Send();
}

// ---- the loop ------------------------------------------------------------------

sigjmp_buf g_next_request;
CaughtFailure g_failure;

[[noreturn]] void BackToTheLoop(const CaughtFailure& failure) {
  g_failure = failure;
  siglongjmp(g_next_request, 1);
}

// After a failure: the board released and the arithmetic mode of the run, so that
// the next request starts as the first did.
void AnswerFailure() {
  ReleaseBoard();
  SetArithmeticMode();
  Begin("fail");
  Add(FailureClassName(g_failure.failure));
  if (g_failure.failure == FailureClass::InOutError) {
    char code[kFormatIntegerCapacity];
    Add(" ");
    Add(code, FormatInteger(g_failure.code, code));
    Add(" ");
  } else {
    Add(" - ");
  }
  Add(g_failure.message, g_failure.length);
  Send();
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The words of a request as kdrio's arguments, converted and dispatched in kdrio's
// order: both numbers first, then the name.
void AnswerRequest(char* line, size_t length) {
  // kdrio can never be handed one: an argument ends at its NUL.
  if (std::memchr(line, '\0', length) != nullptr) return AnswerError("request holds a NUL byte");
  const char* words[kWordsTaken] = {"", "", ""};
  size_t name_length = 0;
  size_t count = 0;
  char* p = line;
  while (count < kWordsTaken) {
    while (IsBlank(*p)) ++p;
    if (*p == '\0') break;
    words[count] = p;
    while (*p != '\0' && !IsBlank(*p)) ++p;
    if (count == 0) name_length = static_cast<size_t>(p - words[0]);
    ++count;
    if (*p != '\0') *p++ = '\0';
  }
  double param1 = kDefaultFirst, param2 = kDefaultSecond;
  if (count >= 2) param1 = ConvertArgument(words[1], kRequestDecimalMark);
  if (count >= 3) param2 = ConvertArgument(words[2], kRequestDecimalMark);
  const BoardFunction* function = FindFunction(words[0], name_length);
  if (function == nullptr) {
    Begin("unknown");
    Add(words[0], name_length);
    Send();
    return;
  }
  AnswerResult(CallBoardFunction(*function, param1, param2));
}

}  // namespace

void RunSession() {
  // A reader that goes away is a failure of standard output, not a death.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  // Opened before the first request, and every right given up then; where the
  // device cannot be opened, the first board request answers that failure.
  const int open_error = KeepPortDeviceOpen();
  ArmPortDeviceHint(open_error);
  WritePortDeviceHint();
  ArmPortDeviceHint(0);
  TakeStopsBetweenOperations(nullptr, nullptr);
  CatchFailures(BackToTheLoop);
  // Every failure comes back here, with the signal mask of this moment.
  if (sigsetjmp(g_next_request, 1) != 0) AnswerFailure();
  for (;;) {
    char* line;
    size_t length;
    const Got got = NextRequest(&line, &length);
    if (got == Got::End) break;
    if (got == Got::TooLong) {
      AnswerError("request too long");
      continue;
    }
    AnswerRequest(line, length);
  }
  FlushAnswers();
  _exit(0);
}

}  // namespace kdr
