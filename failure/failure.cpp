#include "failure/failure.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <fcntl.h>
#include <langinfo.h>
#include <ucontext.h>
#include <unistd.h>

#include "failure/charset.h"
#include "kernel/calls.h"
#include "number/numeric.h"

// The program's code, from the linker: its load address and the end of its text.
extern "C" char __executable_start[];
extern "C" char etext[];

namespace kdr {
namespace {

struct ClassInfo {
  const char* name;
  int signal;           // 0 for a failure that does not come from a signal
  const char* message;  // UTF-8; nullptr where the message is built from the failure
};

constexpr ClassInfo kClasses[] = {
    {"EInOutError", 0, nullptr},
    {"EConvertError", 0, nullptr},
    {"EOverflow", SIGFPE, "Débordement en virgule flottante"},
    {"EInvalidOp", SIGFPE, "Opération en virgule flottante incorrecte"},
    {"EZeroDivide", SIGFPE, "Division par zéro en virgule flottante"},
    {"EControlC", SIGINT, "Frappe de Contrôle-C"},
    {"EQuit", SIGQUIT, "Frappes de la touche de sortie"},
};
constexpr size_t kClassCount = sizeof kClasses / sizeof kClasses[0];

struct IoMessage {
  int code;
  const char* text;  // UTF-8
};

constexpr IoMessage kIoMessages[] = {
    {2, "Fichier introuvable"},
    {3, "Nom de fichier incorrect"},
    {4, "Trop de fichiers ouverts"},
    {5, "Accès au fichier refusé"},
    {100, "Lecture au-delà de la fin de fichier"},
    {101, "Disque plein"},
    {106, "Saisie numérique incorrecte"},
};

// The report's own words and the quoting of a conversion failure are plain ASCII,
// which every locale's character set writes alike.
constexpr char kUnknownModule[] = "<unknown>";
constexpr char kOtherIoMessage[] = "Erreur E/S ";
constexpr char kConvertBefore[] = "'";
constexpr char kConvertAfter[] = "' n'est pas une valeur en virgule flottante correcte";

// SIGINT and SIGQUIT end the run with a report; SIGFPE too, though the arithmetic
// failures are found by explicit checks; the faults no correct run raises are only
// handed back to the disposition the program was started with.
constexpr int kCaughtSignals[] = {SIGINT, SIGQUIT, SIGFPE, SIGSEGV, SIGILL, SIGBUS};
constexpr size_t kCaughtCount = sizeof kCaughtSignals / sizeof kCaughtSignals[0];

constexpr size_t kReportCapacity = 1024;
constexpr size_t kMessageCapacity = 128;

struct sigaction g_startup_disposition[kCaughtCount];
const char* g_program_path;
EndProcessing g_end_processing;
const char* g_codeset;
CharacterSet g_charset;
volatile sig_atomic_t g_ending;
volatile sig_atomic_t g_close_before_report = -1;

// kdr session's catcher and the message it is handed: room for a conversion
// failure that quotes the longest request line.
FailureCatcher g_catcher;
constexpr size_t kCaughtCapacity = 8192;
char g_caught_message[kCaughtCapacity];

// For a character set that only iconv knows, the messages of the signal failures are
// converted at start-up, since iconv cannot be used inside a signal handler.
char g_ready_message[kClassCount][kMessageCapacity];
size_t g_ready_length[kClassCount];

size_t ConvertMessage(const char* utf8, char* out, bool in_signal_handler, size_t class_index) {
  if (g_charset != CharacterSet::Other) return ConvertKnown(utf8, g_charset, out, kMessageCapacity);
  if (in_signal_handler) {
    std::memcpy(out, g_ready_message[class_index], g_ready_length[class_index]);
    return g_ready_length[class_index];
  }
  return ConvertWithIconv(utf8, g_codeset, out, kMessageCapacity);
}

struct Report {
  char bytes[kReportCapacity];
  size_t length;
  size_t message_length;
  char message_last;
};

// Everything beyond the 1024th byte is cut.
void Append(Report& report, const char* text, size_t length) {
  size_t room = kReportCapacity - report.length;
  if (length > room) length = room;
  std::memcpy(report.bytes + report.length, text, length);
  report.length += length;
}

void AppendText(Report& report, const char* text) { Append(report, text, std::strlen(text)); }

void AppendMessage(Report& report, const char* text, size_t length) {
  Append(report, text, length);
  if (length > 0) {
    report.message_length += length;
    report.message_last = text[length - 1];
  }
}

const char* ModuleName() {
  if (g_program_path == nullptr) return kUnknownModule;
  const char* name = g_program_path;
  for (const char* p = g_program_path; *p != '\0'; ++p) {
    if (*p == '/') name = p + 1;
  }
  return name;
}

// A point in the program's code is given as its offset in the program image, so
// that it names the same instruction in every run; a point elsewhere (a signal
// inside a C library call) as the low 32 bits of its address.
uint32_t DisplayedAddress(uintptr_t address) {
  uintptr_t start = reinterpret_cast<uintptr_t>(__executable_start);
  uintptr_t end = reinterpret_cast<uintptr_t>(etext);
  return static_cast<uint32_t>(address >= start && address < end ? address - start : address);
}

// First line: class, module and the point of detection as 8 hexadecimal digits.
void BeginReport(Report& report, FailureClass failure, uintptr_t address) {
  report.length = 0;
  report.message_length = 0;
  report.message_last = '\0';
  AppendText(report, "Exception ");
  AppendText(report, kClasses[static_cast<size_t>(failure)].name);
  AppendText(report, " dans le module ");
  AppendText(report, ModuleName());
  AppendText(report, " dans ");
  uint32_t offset = DisplayedAddress(address);
  char hex[8];
  for (int i = 7; i >= 0; --i) {
    hex[i] = "0123456789ABCDEF"[offset & 0xF];
    offset >>= 4;
  }
  Append(report, hex, sizeof hex);
  AppendText(report, ".\n");
}

void BlockCaughtSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kCaughtSignals) sigaddset(&set, signal);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

size_t CaughtIndex(int signal) {
  size_t i = 0;
  while (i < kCaughtCount && kCaughtSignals[i] != signal) ++i;
  return i;
}

// Writes the report, runs the end processing and ends the process. Only
// async-signal-safe calls: this also runs inside the signal handler.
[[noreturn]] void FinishAndEnd(Report& report, FailureClass failure) {
  // Its answer does not matter: the kernel frees the descriptor, and the board with
  // it, whatever close reports.
  if (g_close_before_report != -1) (void)close(g_close_before_report);
  if (report.message_length > 0 && report.message_last != '.') AppendText(report, ".");
  AppendText(report, "\n");
  ssize_t ignored = write(STDERR_FILENO, report.bytes, report.length);
  (void)ignored;
  if (g_end_processing != nullptr) g_end_processing();
  int signal = kClasses[static_cast<size_t>(failure)].signal;
  if (signal != 0) {
    sigaction(signal, &g_startup_disposition[CaughtIndex(signal)], nullptr);
    raise(signal);  // still blocked: it stays pending until the unblock below
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
  }
  _exit(1);
}

// Entering the failure path: a signal arriving from here on is ignored, so the
// report and the end stay those of the first failure.
void BeginFailure() {
  BlockCaughtSignals();
  g_ending = 1;
}

struct Piece {
  const char* text;
  size_t length;
};

// With a catcher set, the failure goes to it and never returns here; the signals
// were blocked by BeginFailure and come back with the catcher's jump.
void OfferToCatcher(FailureClass failure, int code, std::initializer_list<Piece> message) {
  if (g_catcher == nullptr) return;
  size_t length = 0;
  auto add = [&length](const char* text, size_t count) {
    if (count > kCaughtCapacity - length) count = kCaughtCapacity - length;
    std::memcpy(g_caught_message + length, text, count);
    length += count;
  };
  for (const Piece& piece : message) add(piece.text, piece.length);
  if (length > 0 && g_caught_message[length - 1] != '.') add(".", 1);
  g_ending = 0;
  g_catcher(CaughtFailure{failure, code, g_caught_message, length});
}

// The failures whose message is fixed: the arithmetic ones and the interrupts.
[[noreturn]] void RaiseFixed(FailureClass failure, uintptr_t address, bool in_signal_handler) {
  char message[kMessageCapacity];
  size_t index = static_cast<size_t>(failure);
  size_t length = ConvertMessage(kClasses[index].message, message, in_signal_handler, index);
  if (!in_signal_handler) OfferToCatcher(failure, 0, {{message, length}});
  Report report;
  BeginReport(report, failure, address);
  AppendMessage(report, message, length);
  FinishAndEnd(report, failure);
}

FailureClass MathFailure(int code) {
  switch (code) {
    case FPE_FLTOVF:
      return FailureClass::Overflow;
    case FPE_FLTDIV:
    case FPE_INTDIV:
      return FailureClass::ZeroDivide;
    default:
      return FailureClass::InvalidOp;
  }
}

void OnSignal(int signal, siginfo_t* info, void* context) {
  if (signal == SIGSEGV || signal == SIGILL || signal == SIGBUS) {
    // Back to the start-up disposition; the signal, raised again, is delivered when
    // the handler returns.
    sigaction(signal, &g_startup_disposition[CaughtIndex(signal)], nullptr);
    raise(signal);
    return;
  }
  if (g_ending) return;
  g_ending = 1;
  FailureClass failure = signal == SIGINT    ? FailureClass::ControlC
                         : signal == SIGQUIT ? FailureClass::Quit
                                             : MathFailure(info->si_code);
  auto* machine = static_cast<ucontext_t*>(context);
  RaiseFixed(failure, static_cast<uintptr_t>(machine->uc_mcontext.gregs[REG_RIP]), true);
}

uintptr_t CallerAddress(void* return_address) { return reinterpret_cast<uintptr_t>(return_address); }

}  // namespace

void EnsureStandardErrorOpen() {
  // A closed descriptor 2 would be handed to the result file or the port device,
  // and a report would then be written into the file or out to the I/O ports.
  if (kernel::GetDescriptorFlags(STDERR_FILENO) != -1) return;
  int descriptor = open("/dev/null", O_WRONLY);
  if (descriptor == -1) EndWithoutReport();
  if (descriptor != STDERR_FILENO) {
    if (kernel::Dup2(descriptor, STDERR_FILENO) == -1) EndWithoutReport();
    close(descriptor);
  }
}

void EndWithoutReport() { _exit(1); }

void CloseBeforeReport(int descriptor) { g_close_before_report = descriptor; }

void CatchFailures(FailureCatcher catcher) { g_catcher = catcher; }

const char* FailureClassName(FailureClass failure) { return kClasses[static_cast<size_t>(failure)].name; }

void StartFailureReports(const char* program_path, EndProcessing end_processing) {
  g_program_path = program_path;
  g_end_processing = end_processing;
  g_codeset = nl_langinfo(CODESET);
  g_charset = ClassifyCodeset(g_codeset);
  if (g_charset == CharacterSet::Other) {
    for (size_t i = 0; i < kClassCount; ++i) {
      if (kClasses[i].signal != 0) {
        g_ready_length[i] = ConvertWithIconv(kClasses[i].message, g_codeset, g_ready_message[i], kMessageCapacity);
      }
    }
  }
  struct sigaction action = {};
  action.sa_sigaction = OnSignal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (int signal : kCaughtSignals) sigaddset(&action.sa_mask, signal);
  for (size_t i = 0; i < kCaughtCount; ++i) sigaction(kCaughtSignals[i], &action, &g_startup_disposition[i]);
}

__attribute__((noinline)) void RaiseIoError(int code) {
  uintptr_t address = CallerAddress(__builtin_return_address(0));
  BeginFailure();
  char message[kMessageCapacity];
  const IoMessage* entry = kIoMessages;
  while (entry != std::end(kIoMessages) && entry->code != code) ++entry;
  size_t length;
  if (entry != std::end(kIoMessages)) {
    length = ConvertMessage(entry->text, message, false, 0);
  } else {
    length = ConvertMessage(kOtherIoMessage, message, false, 0);
    length += FormatInteger(code, message + length);
  }
  OfferToCatcher(FailureClass::InOutError, code, {{message, length}});
  Report report;
  BeginReport(report, FailureClass::InOutError, address);
  AppendMessage(report, message, length);
  FinishAndEnd(report, FailureClass::InOutError);
}

__attribute__((noinline)) void RaiseConvertError(const char* argument) {
  uintptr_t address = CallerAddress(__builtin_return_address(0));
  BeginFailure();
  OfferToCatcher(FailureClass::ConvertError, 0,
                 {{kConvertBefore, std::strlen(kConvertBefore)},
                  {argument, std::strlen(argument)},
                  {kConvertAfter, std::strlen(kConvertAfter)}});
  Report report;
  BeginReport(report, FailureClass::ConvertError, address);
  AppendMessage(report, kConvertBefore, std::strlen(kConvertBefore));
  AppendMessage(report, argument, std::strlen(argument));
  AppendMessage(report, kConvertAfter, std::strlen(kConvertAfter));
  FinishAndEnd(report, FailureClass::ConvertError);
}

__attribute__((noinline)) void RaiseOverflow() {
  uintptr_t address = CallerAddress(__builtin_return_address(0));
  BeginFailure();
  RaiseFixed(FailureClass::Overflow, address, false);
}

__attribute__((noinline)) void RaiseInvalidOp() {
  uintptr_t address = CallerAddress(__builtin_return_address(0));
  BeginFailure();
  RaiseFixed(FailureClass::InvalidOp, address, false);
}

}  // namespace kdr
