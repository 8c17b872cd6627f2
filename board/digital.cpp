/*
 * Reads the sixteen digital inputs and changes or queries the sixteen outputs, eight to a port in
 * each of two blocks. A channel number is split into block and bit: the block picks the port, the
 * bit a place in its byte. Numbers out of range are answered before any port is touched.
 */
#include "board/board.h"
#include "port/port.h"

namespace kdr {
namespace {

constexpr uint32_t kDigitalCount = 16;
constexpr uint32_t kBitsPerBlock = 8;

constexpr uint8_t BitMask[kBitsPerBlock] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};

constexpr int32_t kActionClear = 0;
constexpr int32_t kActionSet = 1;
constexpr int32_t kActionQuery = 2;

constexpr const char* kInputNames[kDigitalCount] = {"NEB0", "NEB1", "NEB2",  "NEB3",  "NEB4",  "NEB5",
                                                    "NEB6", "NEB7", "NEB8",  "NEB9",  "NEB10", "NEB11",
                                                    "NEB12", "NEB13", "NEB14", "NEB15"};
constexpr const char* kOutputNames[kDigitalCount] = {"SB0",  "SB1",  "SB2",  "SB3",  "SB4",  "SB5",
                                                     "SB6",  "SB7",  "SB8",  "SB9",  "SB10", "SB11",
                                                     "SB12", "SB13", "SB14", "SB15"};

// The output byte of each block, reloaded from its port before every change.
uint8_t DigitalOutShadow[2];

bool BitTest(uint8_t value, uint32_t bit) { return ((value >> bit) & 1) != 0; }

void SetShadowBit(uint8_t& shadow, uint32_t bit, bool on) {
  // The complement is an int with its high bits set, so the cast brings the result back to a byte:
  // clearing bit 3 of 0x0F gives 0x07.
  shadow = on ? static_cast<uint8_t>(shadow | BitMask[bit]) : static_cast<uint8_t>(shadow & ~BitMask[bit]);
}

}  // namespace

int32_t eb(uint32_t input, uint32_t) {
  if (input >= kDigitalCount) return kInvalidResult;
  // Input 11 is bit 3 of block 1, read from port 0x314.
  uint32_t block = input / kBitsPerBlock;
  uint8_t value = PortRead(kBlockBase[block] + kDigitalInOffset);
  return BitTest(value, input % kBitsPerBlock) ? 1 : 0;
}

// Read-modify-write of the output port, so the other seven outputs keep the state
// the port had just before. The byte is written back for every valid action.
int32_t sb(uint32_t output, uint32_t action_bits) {
  if (output >= kDigitalCount) return kInvalidResult;
  int32_t action = static_cast<int32_t>(action_bits);
  uint32_t block = output / kBitsPerBlock;
  uint32_t bit = output % kBitsPerBlock;
  uint16_t port = kBlockBase[block] + kDigitalOutOffset;
  uint8_t& shadow = DigitalOutShadow[block];
  // Without this reload, the write below would put back an old state of the other seven outputs.
  shadow = PortRead(port);
  if (action == kActionSet) SetShadowBit(shadow, bit, true);
  if (action == kActionClear) SetShadowBit(shadow, bit, false);
  PortWrite(port, shadow);
  if (action == kActionQuery) return BitTest(shadow, bit) ? 1 : 0;
  // Set and clear answer 1 and 0; any other number but 2 changes no bit and comes back as given, 5
  // as 5.
  return action;
}

const char* neb(uint32_t input) { return input < kDigitalCount ? kInputNames[input] : ""; }

const char* nsb(uint32_t output) { return output < kDigitalCount ? kOutputNames[output] : ""; }

// Reads no port; the state of an output comes from sb with action 2.
int32_t rsb(uint32_t, uint32_t) { return kInvalidResult; }

}  // namespace kdr
