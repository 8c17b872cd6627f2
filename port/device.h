// The kernel's port device, where the file offset N stands for I/O port N.
#pragma once

namespace kdr {

// Built in: the programs may hold the right to open the port device, so nothing
// from outside may point them at another file.
inline constexpr char kPortDevice[] = "/dev/port";

// The I/O layer's code for a read that returned fewer bytes than asked.
inline constexpr int kShortRead = 100;

}  // namespace kdr
