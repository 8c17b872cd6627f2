#include "frontend/dispatch.h"

#include <clocale>
#include <cstring>
#include <unistd.h>

#include "board/commands.h"
#include "failure/failure.h"
#include "number/numeric.h"
#include "port/board_lock.h"
#include "port/privilege.h"

namespace kdr {
namespace {

constexpr double kDefaultFirst = 11.0;
constexpr double kDefaultSecond = 22.0;

struct CommandLine {
  const char* function_name;
  double param1;
  double param2;
};

// A number of the command line, stored as a double. The argument is quoted as
// received when it is not a number.
double ConvertArgument(const char* text, char decimal_mark) {
  long double value;
  if (!ParseReal(text, decimal_mark, &value)) RaiseConvertError(text);
  double stored;
  if (!StoreAsDouble(value, &stored)) RaiseOverflow();
  return stored;
}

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

// The board is released before the result is written: a caller that is slow to
// read the answer does not hold the board.
template <typename Result>
Result BoardReleased(Result result) {
  ReleaseBoard();
  return result;
}

void Execute(const BoardFunction& function, const CommandLine& line) {
  // Where two numbers are rounded, the second is rounded first.
  uint32_t second = FormArgument(function.second, line.param2);
  uint32_t first = FormArgument(function.first, line.param1);
  switch (function.kind) {
    case ResultKind::Integer:
      WriteInteger(BoardReleased(function.integer(first, second)));
      break;
    case ResultKind::Real:
      WriteReal(BoardReleased(function.real(first, line.param2)));
      break;
    case ResultKind::Text:
      WriteText(BoardReleased(function.text(first)));
      break;
  }
  EndLine();
  TestIoStatus();
}

bool SameName(const Command& command, const char* name, size_t length) {
  return command.length == length && std::memcmp(command.name, name, length) == 0;
}

}  // namespace

void RunDriver(int argc, char** argv, ResultDestination destination) {
  // Before anything is opened; a failure is reported once the reports can be made,
  // still before the result file or a port is touched.
  const int rights_error = StartWithCallerRights();
  EnsureStandardErrorOpen();
  // A run whose rights could not be set aside takes nothing from its caller, not
  // even the locale: it reports in the C locale.
  if (rights_error == 0) setlocale(LC_ALL, "");
  const char* program_path = argc > 0 ? argv[0] : nullptr;
  StartFailureReports(program_path, EndOfProgram);
  if (rights_error != 0) RaiseIoError(rights_error);
  SetArithmeticMode();
  const char decimal_mark = DecimalMarkFromLocale();

  int count = argc > 0 ? argc - 1 : 0;
  CommandLine line{count >= 1 ? argv[1] : "", kDefaultFirst, kDefaultSecond};
  if (count >= 2) line.param1 = ConvertArgument(argv[2], decimal_mark);
  if (count >= 3) line.param2 = ConvertArgument(argv[3], decimal_mark);

  if (destination == ResultDestination::ResultFile) {
    OpenResultFile(program_path);
  } else {
    UseStandardOutput();
  }

  // Every name is compared, in table order; at most one matches.
  size_t length = std::strlen(line.function_name);
  for (const Command& command : kCommandTable.rows) {
    if (SameName(command, line.function_name, length)) Execute(*command.function, line);
  }

  if (destination == ResultDestination::ResultFile) CloseResultFile();
  EndOfProgram();
  _exit(0);
}

}  // namespace kdr
