// What kdrio, kdriof and kdr share of a run: the start-up, the numbers of a
// command, the lookup of its name and the call of its board function.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board/commands.h"
#include "failure/failure.h"

namespace kdr {

inline constexpr double kDefaultFirst = 11.0;
inline constexpr double kDefaultSecond = 22.0;

// Before anything else: the rights set aside, standard error safe to report on,
// the locale adopted, the failure reports ready and the arithmetic mode set.
void StartRun(const char* program_path, EndProcessing end_processing);

// A number of a command, stored as a double. The text is quoted as received when
// it is not a number.
double ConvertArgument(const char* text, char decimal_mark);

// Every name of the table is compared, in table order; null when none matches.
const BoardFunction* FindFunction(const char* name, size_t length);

struct BoardResult {
  ResultKind kind;
  int32_t integer;
  double real;
  const char* text;
};

// Rounds the numbers the function takes (the second first), calls it and releases
// the board before returning, so that a slow reader of the answer never holds it.
BoardResult CallBoardFunction(const BoardFunction& function, double param1, double param2);

}  // namespace kdr
