// One run of a driver: start-up, the numbers of the command line, the result
// destination, the dispatch on the function name, and the end.
#pragma once

#include "frontend/output.h"

namespace kdr {

[[noreturn]] void RunDriver(int argc, char** argv, ResultDestination destination);

}  // namespace kdr
