// kdr: many board operations in one process, with the drivers' board functions,
// port layer, lock and rights: "kdr session" and "kdr sample".
#pragma once

namespace kdr {

[[noreturn]] void RunKdr(int argc, char** argv);

}  // namespace kdr
