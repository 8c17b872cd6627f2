// Byte access to the board's I/O ports through the kernel's port device, where the
// file offset N stands for port N. Each call opens the device, seeks, transfers one
// byte and closes it; a failed step ends the run with the I/O failure. The first access
// of a board function takes the board (port/board_lock.h).
#pragma once

#include <cstdint>

namespace kdr {

uint8_t PortRead(uint16_t port);
void PortWrite(uint16_t port, uint8_t value);

// For a process that makes many board operations (kdr), before its first one: the
// board lock's descriptor and the device are opened now, close-on-exec, and kept
// open; each access is then one positioned read or write of one byte. Then every
// right beyond the caller's is given up for good, whether or not the opens
// succeeded: the descriptors are the process's only extra power, and a process that
// could not open them reads its requests with the caller's rights alone. Returns 0,
// or the error of the open that failed; the first access then fails with it, and
// each one after tries the opens again, with the caller's rights alone.
int KeepPortDeviceOpen();

}  // namespace kdr
