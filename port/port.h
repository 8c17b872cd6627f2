// Byte access to the board's I/O ports through the kernel's port device, where the
// file offset N stands for port N. Each call opens the device, seeks, transfers one
// byte and closes it; a failed step ends the run with the I/O failure. The first access
// of a board function takes the board (port/board_lock.h).
#pragma once

#include <cstdint>

namespace kdr {

uint8_t PortRead(uint16_t port);
void PortWrite(uint16_t port, uint8_t value);

// For a process that makes many board operations (kdr): from here on the device is
// opened at the first access, close-on-exec, and kept open; each access is then one
// positioned read or write of one byte, and the board lock's descriptor stays open
// too. Once both are open, every right beyond the caller's is given up for good: the
// descriptors are the process's only extra power.
void KeepPortDeviceOpen();

}  // namespace kdr
