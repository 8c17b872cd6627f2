// kdr sample: the chosen channels read at a set rate, one record a scan.
#pragma once

namespace kdr {

// The arguments after "sample".
[[noreturn]] void RunSample(int argc, char** argv);

}  // namespace kdr
