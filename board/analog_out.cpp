#include "board/board.h"
#include "number/numeric.h"
#include "port/port.h"

namespace kdr {
namespace {

constexpr uint32_t kAnalogOutputCount = 2;
constexpr uint32_t kRawLimit = 256;

// 255 drives 9 V.
constexpr double kMaxVolts = 9.0;
constexpr long double kFullScaleRaw = 255.0L;
constexpr long double kFullScaleVolts = 9.0L;

constexpr const char* kRawNames[kAnalogOutputCount] = {"SA0", "SA1"};
constexpr const char* kVoltNames[kAnalogOutputCount] = {"SA0 (V)", "SA1 (V)"};

// The last byte written to each output in this run; the board cannot be read back.
uint8_t AnalogOutShadow[kAnalogOutputCount];

uint16_t AnalogOutPort(uint32_t output) { return kBlockBase[output] + kAnalogOutOffset; }

}  // namespace

int32_t sa(uint32_t output, uint32_t value) {
  if (output >= kAnalogOutputCount || value >= kRawLimit) return kInvalidResult;
  AnalogOutShadow[output] = static_cast<uint8_t>(value);
  PortWrite(AnalogOutPort(output), AnalogOutShadow[output]);
  return static_cast<int32_t>(value);
}

// Answers the volts asked for, not those of the byte actually written.
double sad(uint32_t output, double volts) {
  if (output >= kAnalogOutputCount || !(volts >= 0.0 && volts <= kMaxVolts)) return kInvalidReal;
  long double raw = static_cast<long double>(volts) * kFullScaleRaw / kFullScaleVolts;
  // 0 to 9 V gives 0 to 255, well inside the range that RoundReal refuses beyond.
  int64_t rounded = 0;
  RoundReal(raw, &rounded);
  AnalogOutShadow[output] = static_cast<uint8_t>(rounded);
  PortWrite(AnalogOutPort(output), AnalogOutShadow[output]);
  return volts;
}

const char* nsa(uint32_t output) { return output < kAnalogOutputCount ? kRawNames[output] : ""; }

const char* nsad(uint32_t output) { return output < kAnalogOutputCount ? kVoltNames[output] : ""; }

int32_t rsa(uint32_t, uint32_t) { return kInvalidResult; }

double rsad(uint32_t, double) { return kInvalidReal; }

}  // namespace kdr
