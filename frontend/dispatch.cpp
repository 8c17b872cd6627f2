/*
 * Carries one command line from words to at most one line of output. RunDriver starts the run,
 * converts the numbers, prepares the destination and looks up the name; Execute then makes the
 * board call and writes the result by its kind. A name with no function writes no line, and the
 * run still ends with status 0.
 */
#include "frontend/dispatch.h"

#include <cstring>
#include <unistd.h>

#include "frontend/command.h"
#include "number/numeric.h"

namespace kdr {
namespace {

struct CommandLine {
  const char* function_name;
  double param1;
  double param2;
};

void Execute(const BoardFunction& function, const CommandLine& line) {
  const BoardResult result = CallBoardFunction(function, line.param1, line.param2);
  switch (result.kind) {
    case ResultKind::Integer:
      WriteInteger(result.integer);
      break;
    case ResultKind::Real:
      WriteReal(result.real);
      break;
    case ResultKind::Text:
      WriteText(result.text);
      break;
  }
  EndLine();
  TestIoStatus();
}

}  // namespace

void RunDriver(int argc, char** argv, ResultDestination destination) {
  const char* program_path = argc > 0 ? argv[0] : nullptr;
  StartRun(program_path, EndOfProgram);
  const char decimal_mark = DecimalMarkFromLocale();

  int count = argc > 0 ? argc - 1 : 0;
  CommandLine line{count >= 1 ? argv[1] : "", kDefaultFirst, kDefaultSecond};
  // Numbers are converted before the destination is opened, so a bad one ends the run with an
  // existing result file left as it was.
  if (count >= 2) line.param1 = ConvertArgument(argv[2], decimal_mark);
  if (count >= 3) line.param2 = ConvertArgument(argv[3], decimal_mark);

  if (destination == ResultDestination::ResultFile) {
    OpenResultFile(program_path);
  } else {
    UseStandardOutput();
  }

  if (const BoardFunction* function = FindFunction(line.function_name, std::strlen(line.function_name))) {
    Execute(*function, line);
  }

  if (destination == ResultDestination::ResultFile) CloseResultFile();
  EndOfProgram();
  _exit(0);
}

}  // namespace kdr
