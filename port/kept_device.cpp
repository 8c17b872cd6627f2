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

// The lock's descriptor, then the device's: 0, or the error of the open that failed.
int OpenBoth() {
  int error = OpenBoardLock();
  if (error != 0) return error;
  const int descriptor = OpenWithPortRight(kPortDevice, O_RDWR | O_CLOEXEC);
  if (descriptor == -1) return errno;
  g_device = descriptor;
  LockThroughOnFailedUnlock(descriptor);
  return 0;
}

int g_start_error;  // of the opens at the start, until an access has failed with it

// Where the opens at the start failed, the first access fails as they did, and each
// one after it tries them again, with the caller's rights alone by then.
void NeedDevice() {
  if (g_device != kNotOpen) return;
  int error = g_start_error;
  g_start_error = 0;
  if (error == 0) error = OpenBoth();
  if (error != 0) RaiseIoError(error);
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
  const int error = OpenBoth();
  g_start_error = error;
  GiveUpExtraRights();
  return error;
}

}  // namespace kdr
