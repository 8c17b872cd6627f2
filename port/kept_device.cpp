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
int g_open_error;  // of the opens at the start, where one failed

// Every access fails as the open at the start did: the right to open again is gone.
void NeedDevice() {
  if (g_device == kNotOpen) RaiseIoError(g_open_error);
}

uint8_t KeptRead(uint16_t port) {
  NeedDevice();
  HoldBoard();
  uint8_t value = 0;
  ssize_t count = pread(g_device, &value, 1, static_cast<off_t>(port));
  if (count == -1) RaiseIoError(errno);
  if (count < 1) RaiseIoError(kShortRead);
  return value;
}

// Only a failure is checked, as for the drivers' write.
void KeptWrite(uint16_t port, uint8_t value) {
  NeedDevice();
  HoldBoard();
  if (pwrite(g_device, &value, 1, static_cast<off_t>(port)) == -1) RaiseIoError(errno);
}

constexpr PortAccess kKeptAccess = {KeptRead, KeptWrite};

}  // namespace

int KeepPortDeviceOpen() {
  KeepBoardLockOpen();
  g_port_access = &kKeptAccess;
  int error = OpenBoardLock();
  if (error == 0) {
    const int descriptor = OpenWithPortRight(kPortDevice, O_RDWR | O_CLOEXEC);
    if (descriptor == -1) error = errno;
    g_device = descriptor;
  }
  g_open_error = error;
  GiveUpExtraRights();
  return error;
}

}  // namespace kdr
