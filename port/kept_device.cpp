#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "failure/failure.h"
#include "port/board_lock.h"
#include "port/device.h"
#include "port/port.h"
#include "port/port_seam.h"
#include "port/privilege.h"

namespace kdr {
namespace {

constexpr int kNotOpen = -1;
int g_device = kNotOpen;

// Opened by the first access, after the lock's descriptor: with both open no
// further open needs the right.
int Device() {
  if (g_device != kNotOpen) return g_device;
  int descriptor = OpenWithPortRight(kPortDevice, O_RDWR | O_CLOEXEC);
  if (descriptor == -1) RaiseIoError(errno);
  g_device = descriptor;
  LockThroughOnFailedUnlock(descriptor);
  GiveUpExtraRights();
  return g_device;
}

uint8_t KeptRead(uint16_t port) {
  HoldBoard();
  uint8_t value = 0;
  ssize_t count = pread(Device(), &value, 1, static_cast<off_t>(port));
  if (count == -1) RaiseIoError(errno);
  if (count < 1) RaiseIoError(kShortRead);
  return value;
}

// Only a failure is checked, as for the drivers' write.
void KeptWrite(uint16_t port, uint8_t value) {
  HoldBoard();
  if (pwrite(Device(), &value, 1, static_cast<off_t>(port)) == -1) RaiseIoError(errno);
}

constexpr PortAccess kKeptAccess = {KeptRead, KeptWrite};

}  // namespace

void KeepPortDeviceOpen() {
  KeepBoardLockOpen();
  g_port_access = &kKeptAccess;
}

}  // namespace kdr
