// Inside the port layer: the accesses of a process that keeps the device open
// (port/kept_device.cpp) replace the open-seek-transfer-close of each access. The
// drivers never set it, so none of that code is linked into them.
#pragma once

#include <cstdint>

namespace kdr {

struct PortAccess {
  uint8_t (*read)(uint16_t port);
  void (*write)(uint16_t port, uint8_t value);
};

// Null: every access opens and closes the device.
extern const PortAccess* g_port_access;

}  // namespace kdr
