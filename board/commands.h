// The seventeen board functions with how their arguments are formed. Every function
// answers under its own name and under the twin name "std" + name; both names are
// rows of the command table that point at the same entry here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kdr {

// How the command line's number reaches a function.
enum class Argument : uint8_t {
  None,      // not rounded, not passed
  Low8,      // rounded; the low 8 bits, unsigned
  Low16,     // rounded; the low 16 bits, unsigned
  Full32,    // rounded; all 32 bits
  Ignored,   // rounded (so it can still fail), then ignored by the function
  Unrounded, // the real itself (volts)
};

enum class ResultKind : uint8_t { Integer, Real, Text };

using IntegerFunction = int32_t (*)(uint32_t first, uint32_t second);
using RealFunction = double (*)(uint32_t first, double second);
using TextFunction = const char* (*)(uint32_t first);

struct BoardFunction {
  const char* name;
  Argument first;
  Argument second;
  ResultKind kind;
  IntegerFunction integer;
  RealFunction real;
  TextFunction text;
};

inline constexpr size_t kBoardFunctionCount = 17;
inline constexpr size_t kCommandCount = 2 * kBoardFunctionCount;
inline constexpr size_t kCommandNameCapacity = 12;

// One name the command line may give: the seventeen function names, then their
// twins in the same order.
struct Command {
  char name[kCommandNameCapacity];
  uint8_t length;
  const BoardFunction* function;
};

struct CommandTable {
  Command rows[kCommandCount];
};

extern const CommandTable kCommandTable;

}  // namespace kdr
