// The channels of kdr sample: named by the function that reads them and the
// channel number (ead0-7, ea0-7, eb0-15, sb0-15), read with the board functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kdr {

enum class Family : uint8_t { Volts, Raw, DigitalIn, DigitalOut };

struct Channel {
  Family family;
  uint8_t number;
};

inline constexpr size_t kMaxChannels = 48;  // every channel once

struct ChannelList {
  Channel items[kMaxChannels];
  size_t count;
};

// Adds the channels of one comma-separated list ("ead0-3,eb0-15"); a word that
// names no channel, or a channel given twice, is a usage error.
void AddChannels(const char* list, ChannelList* channels);

// The channel's one name, as lists give it and records and labels show it:
// "ead0", "ea0", "eb3", "sb3" (the units are documented in kdr(1), not named).
const char* ChannelName(const Channel& channel);

struct Value {
  double volts;     // ead
  int32_t integer;  // ea, eb, sb
};

// One reading through the board function (sb: its query). The board is taken by
// the first access and stays held until the caller releases it.
Value ReadChannel(const Channel& channel);

// The highest scan rate the board allows for these channels: each analog input
// costs its settling pause, each port access its time on the bus (doc/kdr.1).
double HighestRate(const ChannelList& channels);

}  // namespace kdr
