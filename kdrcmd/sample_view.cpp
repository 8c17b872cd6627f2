#include "kdrcmd/sample_view.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "board/board.h"
#include "failure/failure.h"
#include "kdrcmd/sample_records.h"
#include "kdrcmd/text_buffer.h"
#include "kdrcmd/usage.h"
#include "number/numeric.h"
#include "port/board_lock.h"

namespace kdr {
namespace {

constexpr uint8_t kAnalogInputs = 8;
constexpr uint8_t kDigitalLines = 16;
constexpr size_t kFirstDigitalIn = kAnalogInputs;
constexpr size_t kFirstDigitalOut = kAnalogInputs + kDigitalLines;
constexpr int kBarWidth = 40;
constexpr int kLabelWidth = 9;
// The frame's lines, and the one below it that the cursor is left on: a terminal
// with fewer rows would scroll.
constexpr int kFrameRows = 14 + 1;
// A bar's line: label, [bar], volts and unit; the top line may be wider.
constexpr int kBarLineWidth = kLabelWidth + 1 + kBarWidth + 2 + 8 + 2;

// The terminal's screen for full-screen programs, entered with the cursor hidden and
// left with it shown: whatever the caller had on the screen comes back as it was.
constexpr char kEnterView[] = "\033[?1049h\033[?25l\033[2J";
constexpr char kLeaveView[] = "\033[?25h\033[?1049l";
constexpr char kHome[] = "\033[H";
constexpr char kLineEnd[] = "\033[K\n";
constexpr char kBelowFrame[] = "\033[J";
constexpr char kLightOn[] = "  \033[1;32m#\033[0m";
constexpr char kLightOff[] = "  \033[2m.\033[0m";
constexpr char kQuitKeys[] = "qQ";

struct Terminal {
  volatile sig_atomic_t shown;  // the view's screen is up
  bool keys;                    // standard input is the terminal: q is read from it
  termios saved;
  termios keys_mode;            // the view's: keys one by one, unechoed
};

Terminal g_terminal;
struct sigaction g_quit_report;  // the failure reports' own handler of SIGQUIT
double g_rate;
uint64_t g_missed;

void SendAll(const char* bytes, size_t count) {
  while (count > 0) {
    ssize_t written = write(STDOUT_FILENO, bytes, count);
    if (written == -1 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes += written;
    count -= static_cast<size_t>(written);
  }
}

// Async-signal-safe, for the quit signal's handler too: the modes of the terminal
// as the caller had them and its own screen back, once.
void GiveTerminalBack() {
  if (!g_terminal.shown) return;
  g_terminal.shown = 0;
  if (g_terminal.keys) tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal.saved);
  SendAll(kLeaveView, sizeof kLeaveView - 1);
}

// Async-signal-safe: after a stop (Ctrl-Z), the view's modes and screen again; the
// frame is drawn anew once the handler is done.
volatile sig_atomic_t g_redraw;

void TakeTerminalAgain() {
  if (g_terminal.shown) return;
  if (g_terminal.keys) tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal.keys_mode);
  SendAll(kEnterView, sizeof kEnterView - 1);
  g_terminal.shown = 1;
  g_redraw = 1;
}

void OnResize(int) { g_redraw = 1; }

// The board first, which a terminal stopped by Ctrl-S would otherwise keep for as
// long as the write of the terminal's modes waits; then the terminal, then the
// report as a run without the view writes it.
void OnQuit(int signal, siginfo_t* info, void* context) {
  DropBoardForGood();
  GiveTerminalBack();
  if ((g_quit_report.sa_flags & SA_SIGINFO) != 0) {
    g_quit_report.sa_sigaction(signal, info, context);
    return;
  }
  sigaction(SIGQUIT, &g_quit_report, nullptr);
  raise(signal);
}

// A board function's failure in a scan: reported once the terminal is back.
[[noreturn]] void ReportAfterTheView(const CaughtFailure& failure) {
  DropBoardForGood();
  GiveTerminalBack();
  CatchFailures(nullptr);
  switch (failure.failure) {
    case FailureClass::InOutError:
      RaiseIoError(failure.code);
    case FailureClass::Overflow:
      RaiseOverflow();
    default:
      RaiseInvalidOp();
  }
}

// ---- the frame -------------------------------------------------------------------

struct Frame : TextBuffer<4096> {
  void Repeat(char c, int count) {
    for (int i = 0; i < count; ++i) Add(&c, 1);
  }
  void AddReal(double value, int width, int decimals) {
    char text[kFormatRealCapacity];
    Add(text, FormatReal(value, width, decimals, text));
  }
  void Label(const char* text) {
    Add(text);
    Repeat(' ', kLabelWidth - static_cast<int>(std::strlen(text)));
  }
};

Frame g_frame;

// One bar a volt reading, full at the volts of the highest byte.
void AddBar(Frame& frame, double volts) {
  const double full = ReadingInVolts(255);
  int filled = static_cast<int>(volts / full * kBarWidth + 0.5);
  if (filled < 0) filled = 0;
  if (filled > kBarWidth) filled = kBarWidth;
  frame.Add("[");
  frame.Repeat('=', filled);
  frame.Repeat(' ', kBarWidth - filled);
  frame.Add("] ");
  frame.AddReal(volts, 8, 5);
  frame.Add(" V");
  frame.Add(kLineEnd);
}

void AddLights(Frame& frame, const char* label, const Scan& scan, size_t first) {
  frame.Label(label);
  for (size_t line = 0; line < kDigitalLines; ++line)
    frame.Add(scan.values[first + line].integer != 0 ? kLightOn : kLightOff);
  frame.Add(kLineEnd);
}

// In a terminal smaller than the frame, one line that says so, cut to its width so
// that it cannot scroll either; drawn once for each size. False when the frame fits
// (or the size is unknown).
struct Size {
  int columns, rows;
};
Size g_message_shown;

bool SaidTooSmall(int columns_needed) {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == -1 || size.ws_col == 0 || size.ws_row == 0) return false;
  const int columns = size.ws_col, rows = size.ws_row;
  if (columns >= columns_needed && rows >= kFrameRows) {
    g_message_shown = {};
    return false;
  }
  if (g_message_shown.columns == columns && g_message_shown.rows == rows) return true;
  g_message_shown = {columns, rows};
  TextBuffer<256> line{};
  line.Add("kdr view: needs ");
  line.AddCount(static_cast<uint64_t>(columns_needed));
  line.Add("x");
  line.AddCount(kFrameRows);
  line.Add(", terminal is ");
  line.AddCount(static_cast<uint64_t>(columns));
  line.Add("x");
  line.AddCount(static_cast<uint64_t>(rows));
  const size_t room = static_cast<size_t>(columns - 1);
  SendAll("\033[H\033[2J", 7);
  SendAll(line.bytes, line.length < room ? line.length : room);
  return true;
}

Scan g_last_scan;
int64_t g_last_elapsed;
bool g_drawn;

void Draw(const Scan& scan, int64_t elapsed_ns) {
  g_last_scan = scan;
  g_last_elapsed = elapsed_ns;
  g_drawn = true;
  Frame& frame = g_frame;
  frame.length = 0;
  char seconds[32];
  frame.Add(kHome);
  frame.Add("kdr sample --view   ");
  frame.AddReal(g_rate, 0, 2);
  frame.Add(" Hz   scan ");
  frame.AddCount(scan.sequence);
  frame.Add("   ");
  frame.Add(seconds, FormatSeconds(elapsed_ns, 1, seconds));
  frame.Add(" s   missed ");
  frame.AddCount(g_missed);
  frame.Add(g_terminal.keys ? "   q: quit" : "");
  const int top_width = static_cast<int>(frame.length - (sizeof kHome - 1));
  if (SaidTooSmall(top_width > kBarLineWidth ? top_width : kBarLineWidth)) return;
  frame.Add(kLineEnd);
  frame.Add(kLineEnd);
  for (uint8_t input = 0; input < kAnalogInputs; ++input) {
    frame.Label(ChannelName(Channel{Family::Volts, input}));
    AddBar(frame, scan.values[input].volts);
  }
  frame.Add(kLineEnd);
  frame.Label("");
  for (uint8_t line = 0; line < kDigitalLines; ++line) {
    char number[kFormatIntegerCapacity];
    const size_t length = FormatInteger(line, number);
    frame.Repeat(' ', 3 - static_cast<int>(length));
    frame.Add(number, length);
  }
  frame.Add(kLineEnd);
  AddLights(frame, "eb", scan, kFirstDigitalIn);
  AddLights(frame, "sb", scan, kFirstDigitalOut);
  frame.Add(kBelowFrame);
  SendAll(frame.bytes, frame.length);
}

bool QuitTyped() {
  if (!g_terminal.keys) return false;
  char keys[64];
  // The terminal answers at once, with nothing when no key waits.
  const ssize_t count = read(STDIN_FILENO, keys, sizeof keys);
  for (ssize_t i = 0; i < count; ++i)
    if (std::strchr(kQuitKeys, keys[i]) != nullptr && keys[i] != '\0') return true;
  return false;
}

void DrawScan(const Scan& scan, int64_t elapsed_ns) {
  g_missed += scan.missed;
  g_redraw = 0;
  Draw(scan, elapsed_ns);
  if (QuitTyped()) StopScans();
}

// Between two scans: the last frame again after a stop or a change of size, at once
// rather than at the next scan, which a low rate brings late.
void RedrawIfAsked() {
  if (g_redraw == 0) return;
  g_redraw = 0;
  g_message_shown = {};
  if (g_drawn) Draw(g_last_scan, g_last_elapsed);
}

}  // namespace

void PlanView(ChannelList* channels) {
  channels->count = 0;
  for (uint8_t input = 0; input < kAnalogInputs; ++input) channels->items[channels->count++] = {Family::Volts, input};
  for (uint8_t line = 0; line < kDigitalLines; ++line) channels->items[channels->count++] = {Family::DigitalIn, line};
  for (uint8_t line = 0; line < kDigitalLines; ++line) channels->items[channels->count++] = {Family::DigitalOut, line};
}

ScanTotals RunView(const ScanPlan& view_plan) {
  ScanPlan plan = view_plan;
  plan.hooks = {GiveTerminalBack, TakeTerminalAgain, RedrawIfAsked};
  if (isatty(STDOUT_FILENO) != 1) {
    Complain("--view draws on a terminal, and standard output is not one (kdr --help tells more)");
    _exit(kUsageStatus);
  }
  g_rate = plan.rate;
  g_terminal.keys = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &g_terminal.saved) == 0;

  struct sigaction quit;
  sigaction(SIGQUIT, nullptr, &g_quit_report);
  quit = g_quit_report;
  quit.sa_sigaction = OnQuit;
  quit.sa_flags |= SA_SIGINFO;
  sigaction(SIGQUIT, &quit, nullptr);
  CatchFailures(ReportAfterTheView);
  struct sigaction resize = {};
  resize.sa_handler = OnResize;
  resize.sa_flags = SA_RESTART;
  sigemptyset(&resize.sa_mask);
  sigaction(SIGWINCH, &resize, nullptr);

  g_terminal.shown = 1;
  if (g_terminal.keys) {
    // Keys one by one and unechoed; the interrupt, quit and suspend keys still
    // signal: a stop gives the terminal back first (kdrcmd/terminal_stop.h).
    termios& keys = g_terminal.keys_mode;
    keys = g_terminal.saved;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keys.c_cc[VMIN] = 0;
    keys.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &keys);
  }
  SendAll(kEnterView, sizeof kEnterView - 1);

  const ScanTotals totals = RunScans(plan, DrawScan);
  GiveTerminalBack();
  CatchFailures(nullptr);
  sigaction(SIGQUIT, &g_quit_report, nullptr);
  return totals;
}

}  // namespace kdr
