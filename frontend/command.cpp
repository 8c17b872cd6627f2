#include "frontend/command.h"

#include <clocale>
#include <cstring>

#include "number/numeric.h"
#include "port/board_lock.h"
#include "port/privilege.h"

namespace kdr {
namespace {

// The low 32 bits of the rounded number; a number beyond the signed 64-bit range
// ends the run here.
uint32_t RoundedArgument(double param) {
  int64_t rounded;
  if (!RoundReal(param, &rounded)) RaiseInvalidOp();
  return static_cast<uint32_t>(rounded);
}

uint32_t FormArgument(Argument argument, double param) {
  switch (argument) {
    case Argument::None:
    case Argument::Unrounded:
      return 0;
    case Argument::Low8:
      return RoundedArgument(param) & 0xFF;
    case Argument::Low16:
      return RoundedArgument(param) & 0xFFFF;
    case Argument::Full32:
    case Argument::Ignored:
      return RoundedArgument(param);
  }
  return 0;
}

bool SameName(const Command& command, const char* name, size_t length) {
  return command.length == length && std::memcmp(command.name, name, length) == 0;
}

}  // namespace

void StartRun(const char* program_path, EndProcessing end_processing) {
  // Before anything is opened; a failure is reported once the reports can be made,
  // still before a file or a port is touched.
  const int rights_error = StartWithCallerRights();
  EnsureStandardErrorOpen();
  // A run whose rights could not be set aside takes nothing from its caller, not
  // even the locale: it reports in the C locale.
  if (rights_error == 0) setlocale(LC_ALL, "");
  StartFailureReports(program_path, end_processing);
  if (rights_error != 0) RaiseIoError(rights_error);
  SetArithmeticMode();
}

double ConvertArgument(const char* text, char decimal_mark) {
  long double value;
  if (!ParseReal(text, decimal_mark, &value)) RaiseConvertError(text);
  double stored;
  if (!StoreAsDouble(value, &stored)) RaiseOverflow();
  return stored;
}

const BoardFunction* FindFunction(const char* name, size_t length) {
  const BoardFunction* found = nullptr;
  for (const Command& command : kCommandTable.rows) {
    if (SameName(command, name, length)) found = command.function;
  }
  return found;
}

BoardResult CallBoardFunction(const BoardFunction& function, double param1, double param2) {
  uint32_t second = FormArgument(function.second, param2);
  uint32_t first = FormArgument(function.first, param1);
  BoardResult result{function.kind, 0, 0.0, nullptr};
  switch (function.kind) {
    case ResultKind::Integer:
      result.integer = function.integer(first, second);
      break;
    case ResultKind::Real:
      result.real = function.real(first, param2);
      break;
    case ResultKind::Text:
      result.text = function.text(first);
      break;
  }
  ReleaseBoard();
  return result;
}

}  // namespace kdr
