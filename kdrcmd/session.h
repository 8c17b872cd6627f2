// kdr session: kdrio's commands read on standard input, one a line, each answered
// at once with one line on standard output (doc/kdr.1 has the line format). A
// failure ends nothing: the session answers it and reads the next request.
#pragma once

namespace kdr {

[[noreturn]] void RunSession();

}  // namespace kdr
