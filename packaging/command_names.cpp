// Prints the drivers' command names, one a line, in the order of the command
// table. The build makes the bash completion from this list and its test checks
// against it, so a function added to the table is completed with nothing else
// to edit.
#include <cstdio>

#include "board/commands.h"

int main() {
  for (const kdr::Command& command : kdr::kCommandTable.rows) {
    std::fwrite(command.name, 1, command.length, stdout);
    std::fputc('\n', stdout);
  }
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
