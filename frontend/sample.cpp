#include "frontend/sample.h"

#include "frontend/usage.h"

namespace kdr {

void RunSample(int, char**) { UsageError("not yet", "sample"); }

}  // namespace kdr
