// The board functions. Each takes the channel (and value) numbers that the command
// table forms from the command line and answers an argument out of range in-band.
#pragma once

#include <cstdint>

namespace kdr {

inline constexpr int32_t kInvalidResult = -777;
inline constexpr double kInvalidReal = -777.0;

// The two blocks of five ports.
constexpr uint16_t kBlockBase[2] = {0x300, 0x310};
inline constexpr uint16_t kAnalogSelectOffset = 0;
inline constexpr uint16_t kAnalogDataOffset = 1;
inline constexpr uint16_t kAnalogOutOffset = 2;
inline constexpr uint16_t kDigitalOutOffset = 3;
inline constexpr uint16_t kDigitalInOffset = 4;

// Analog inputs 0-7: raw reading, volts, and the display names.
int32_t ea(uint32_t channel, uint32_t unused);
// A raw reading in volts, as ead answers it; InvalidResult gives ead's in-band
// answer to an input out of range.
double ReadingInVolts(int32_t raw);
double ead(uint32_t channel, double unused);
const char* nea(uint32_t channel);
const char* nead(uint32_t channel);

// Analog outputs 0-1: raw value, volts, names, and the read-backs, which always
// answer InvalidResult.
int32_t sa(uint32_t output, uint32_t value);
double sad(uint32_t output, double volts);
const char* nsa(uint32_t output);
const char* nsad(uint32_t output);
int32_t rsa(uint32_t ignored, uint32_t unused);
double rsad(uint32_t ignored, double unused);

// Digital inputs and outputs 0-15.
int32_t eb(uint32_t input, uint32_t unused);
int32_t sb(uint32_t output, uint32_t action);
const char* neb(uint32_t input);
const char* nsb(uint32_t output);
int32_t rsb(uint32_t ignored, uint32_t unused);

// Identification.
const char* titre(uint32_t unused);
const char* detail(uint32_t unused);

}  // namespace kdr
