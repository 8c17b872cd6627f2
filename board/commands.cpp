/*
 * Ties each command name to the board function that answers it, to the way its arguments are
 * formed and to the one function pointer that matches its result kind. The command table is worked
 * out from these rows at compile time, each row giving a plain name and a prefixed one that share
 * a single entry. A change to a function row therefore reaches both names, and the entries have
 * static storage, so the pointers to them hold for the whole run.
 */
#include "board/commands.h"

#include "board/board.h"

namespace kdr {

namespace {

// In the order in which the command names are compared.
constexpr BoardFunction kBoardFunctions[kBoardFunctionCount] = {
    {"ea", Argument::Low8, Argument::None, ResultKind::Integer, ea, nullptr, nullptr},
    {"nea", Argument::Full32, Argument::None, ResultKind::Text, nullptr, nullptr, nea},
    {"ead", Argument::Low8, Argument::None, ResultKind::Real, nullptr, ead, nullptr},
    {"nead", Argument::Full32, Argument::None, ResultKind::Text, nullptr, nullptr, nead},
    {"sa", Argument::Full32, Argument::Full32, ResultKind::Integer, sa, nullptr, nullptr},
    {"nsa", Argument::Low16, Argument::None, ResultKind::Text, nullptr, nullptr, nsa},
    {"rsa", Argument::Ignored, Argument::None, ResultKind::Integer, rsa, nullptr, nullptr},
    {"sad", Argument::Full32, Argument::Unrounded, ResultKind::Real, nullptr, sad, nullptr},
    {"nsad", Argument::Full32, Argument::None, ResultKind::Text, nullptr, nullptr, nsad},
    {"rsad", Argument::Ignored, Argument::None, ResultKind::Real, nullptr, rsad, nullptr},
    {"eb", Argument::Full32, Argument::None, ResultKind::Integer, eb, nullptr, nullptr},
    {"neb", Argument::Full32, Argument::None, ResultKind::Text, nullptr, nullptr, neb},
    {"sb", Argument::Full32, Argument::Full32, ResultKind::Integer, sb, nullptr, nullptr},
    {"nsb", Argument::Full32, Argument::None, ResultKind::Text, nullptr, nullptr, nsb},
    {"rsb", Argument::Ignored, Argument::None, ResultKind::Integer, rsb, nullptr, nullptr},
    {"titre", Argument::None, Argument::None, ResultKind::Text, nullptr, nullptr, titre},
    {"detail", Argument::None, Argument::None, ResultKind::Text, nullptr, nullptr, detail},
};

constexpr char kTwinPrefix[] = "std";

// Writes no closing zero and checks no bound: length tells where the name ends. The longest name,
// "std" + "detail", takes 9 of the 12 bytes.
constexpr void SetName(Command& command, const char* prefix, const char* name) {
  uint8_t length = 0;
  for (const char* p = prefix; *p != '\0'; ++p) command.name[length++] = *p;
  for (const char* p = name; *p != '\0'; ++p) command.name[length++] = *p;
  command.length = length;
}

// The twin rows are made from the function rows, so a twin can only ever be the
// same function under the prefixed name.
constexpr CommandTable MakeCommandTable() {
  // The empty braces zero every row, so the bytes after each name stay zero.
  CommandTable table{};
  for (size_t i = 0; i < kBoardFunctionCount; ++i) {
    SetName(table.rows[i], "", kBoardFunctions[i].name);
    table.rows[i].function = &kBoardFunctions[i];
    // Twins sit 17 rows further on: "nea" is row 1 and "stdnea" row 18.
    SetName(table.rows[kBoardFunctionCount + i], kTwinPrefix, kBoardFunctions[i].name);
    table.rows[kBoardFunctionCount + i].function = &kBoardFunctions[i];
  }
  return table;
}

}  // namespace

// Constant-initialised: nothing runs at start-up to build it.
constinit const CommandTable kCommandTable = MakeCommandTable();

}  // namespace kdr
