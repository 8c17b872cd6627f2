/*
 * Moves one byte per call, through the accessors in g_port_access when set, otherwise on a freshly
 * opened descriptor. The board lock is taken before the device is opened and not released here, so
 * successive accesses share it until ReleaseBoard.
 */
#include "port/port.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "failure/failure.h"
#include "port/board_lock.h"
#include "port/device.h"
#include "port/port_seam.h"
#include "port/privilege.h"

namespace kdr {
namespace {

// Read-write also for a read, with no other flag.
int OpenPortDevice() {
  int descriptor = OpenWithPortRight(kPortDevice, O_RDWR);
  if (descriptor == -1) RaiseIoError(errno);
  return descriptor;
}

void SeekToPort(int descriptor, uint16_t port) {
  if (lseek(descriptor, static_cast<off_t>(port), SEEK_SET) == -1) RaiseIoError(errno);
}

void ClosePortDevice(int descriptor) {
  if (close(descriptor) == -1) RaiseIoError(errno);
}

}  // namespace

// Constant initialization makes this null before any dynamic initializer runs.
constinit const PortAccess* g_port_access = nullptr;

uint8_t PortRead(uint16_t port) {
  // Tested before HoldBoard because the kept accessors take the lock themselves.
  if (g_port_access != nullptr) return g_port_access->read(port);
  HoldBoard();
  int descriptor = OpenPortDevice();
  SeekToPort(descriptor, port);
  uint8_t value = 0;
  ssize_t count = read(descriptor, &value, 1);
  if (count == -1) RaiseIoError(errno);
  // A count of 0 sets no errno, so a fixed code is reported instead.
  if (count < 1) RaiseIoError(kShortRead);
  ClosePortDevice(descriptor);
  return value;
}

void PortWrite(uint16_t port, uint8_t value) {
  if (g_port_access != nullptr) return g_port_access->write(port, value);
  HoldBoard();
  int descriptor = OpenPortDevice();
  SeekToPort(descriptor, port);
  // Only a failure is checked; the byte count the write reports is not.
  if (write(descriptor, &value, 1) == -1) RaiseIoError(errno);
  // A failed close ends the run even though the write has already succeeded.
  ClosePortDevice(descriptor);
}

}  // namespace kdr
