#include <unistd.h>

#include "board/board.h"
#include "port/port.h"

namespace kdr {
namespace {

constexpr uint32_t kAnalogInputCount = 8;
constexpr uint32_t kInputsPerBlock = 4;

// One-hot, but not in bit order.
constexpr uint8_t kAnalogSelectCode[kInputsPerBlock] = {0x04, 0x08, 0x01, 0x02};

constexpr const char* kRawNames[kAnalogInputCount] = {"EA0", "EA1", "EA2", "EA3", "EA4", "EA5", "EA6", "EA7"};
constexpr const char* kVoltNames[kAnalogInputCount] = {"EA0 (V)", "EA1 (V)", "EA2 (V)", "EA3 (V)",
                                                       "EA4 (V)", "EA5 (V)", "EA6 (V)", "EA7 (V)"};

// The converter settles for 1 ms between the select and the reading; the pause is
// kept for an invalid channel too, so every call takes the same time.
constexpr useconds_t kSettlingPause = 1000;

// Full scale: 255 reads as 2.46 V.
constexpr long double kFullScaleVolts = 2.46L;
constexpr long double kFullScaleRaw = 255.0L;

}  // namespace

int32_t ea(uint32_t channel, uint32_t) {
  bool valid = channel < kAnalogInputCount;
  uint16_t base = kBlockBase[valid ? channel / kInputsPerBlock : 0];
  if (valid) {
    PortWrite(base + kAnalogSelectOffset, kAnalogSelectCode[channel % kInputsPerBlock]);
    (void)PortRead(base + kAnalogDataOffset);  // the first conversion is stale
  }
  usleep(kSettlingPause);
  if (!valid) return kInvalidResult;
  return PortRead(base + kAnalogDataOffset);
}

double ReadingInVolts(int32_t raw) {
  return static_cast<double>(static_cast<long double>(raw) / kFullScaleRaw * kFullScaleVolts);
}

// No range check of its own: an invalid channel gives -777 scaled like a reading.
double ead(uint32_t channel, double) { return ReadingInVolts(ea(channel, 0)); }

const char* nea(uint32_t channel) { return channel < kAnalogInputCount ? kRawNames[channel] : ""; }

const char* nead(uint32_t channel) { return channel < kAnalogInputCount ? kVoltNames[channel] : ""; }

}  // namespace kdr
