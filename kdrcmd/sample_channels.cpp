#include "kdrcmd/sample_channels.h"

#include <cstring>
#include <unistd.h>

#include "board/board.h"
#include "kdrcmd/usage.h"

namespace kdr {
namespace {

// The one name of each channel, in every record, label and list.
constexpr const char* kVoltNames[] = {"ead0", "ead1", "ead2", "ead3", "ead4", "ead5", "ead6", "ead7"};
constexpr const char* kRawNames[] = {"ea0", "ea1", "ea2", "ea3", "ea4", "ea5", "ea6", "ea7"};
constexpr const char* kInputNames[] = {"eb0", "eb1", "eb2",  "eb3",  "eb4",  "eb5",  "eb6",  "eb7",
                                       "eb8", "eb9", "eb10", "eb11", "eb12", "eb13", "eb14", "eb15"};
constexpr const char* kOutputNames[] = {"sb0", "sb1", "sb2",  "sb3",  "sb4",  "sb5",  "sb6",  "sb7",
                                        "sb8", "sb9", "sb10", "sb11", "sb12", "sb13", "sb14", "sb15"};

struct FamilyInfo {
  const char* prefix;
  Family family;
  uint8_t count;
  int accesses;  // port accesses of one reading
  const char* const* names;
};

// "ead" before "ea", so that the longer prefix is tried first.
constexpr FamilyInfo kFamilies[] = {
    {"ead", Family::Volts, 8, 3, kVoltNames},
    {"ea", Family::Raw, 8, 3, kRawNames},
    {"eb", Family::DigitalIn, 16, 1, kInputNames},
    {"sb", Family::DigitalOut, 16, 2, kOutputNames},  // the query reads the port and writes it back
};

// An analog reading's settling pause and the time the pause takes to end; one
// access on the port bus.
constexpr double kAnalogPauseSeconds = 1.02e-3;
constexpr double kAccessSeconds = 2e-6;

const FamilyInfo& InfoOf(Family family) {
  for (const FamilyInfo& info : kFamilies)
    if (info.family == family) return info;
  return kFamilies[0];
}

// A channel number of one or two digits; the end of what was read, or null.
const char* ReadNumber(const char* text, const char* end, unsigned* number) {
  if (text == end || *text < '0' || *text > '9') return nullptr;
  unsigned value = 0;
  int digits = 0;
  while (text != end && *text >= '0' && *text <= '9' && digits < 3) {
    value = value * 10 + static_cast<unsigned>(*text++ - '0');
    ++digits;
  }
  *number = value;
  return text;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The message names the channels there are, so that the first try is not a guess.
[[noreturn]] void NoSuchChannel(const char* item, const char* end) {
  ComplainQuoting("no such channel ", item, static_cast<size_t>(end - item),
                  ": the channels are ead0-ead7, ea0-ea7, eb0-eb15 and sb0-sb15 (kdr --help tells more)");
  _exit(kUsageStatus);
}

void AddItem(const char* item, const char* end, ChannelList* channels) {
  char word[64];
  const size_t length = static_cast<size_t>(end - item) < sizeof word - 1 ? static_cast<size_t>(end - item)
                                                                          : sizeof word - 1;
  std::memcpy(word, item, length);
  word[length] = '\0';
  if (length != static_cast<size_t>(end - item)) NoSuchChannel(item, end);
  // Names are taken in either case: EAD0 is ead0.
  char name[sizeof word];
  for (size_t i = 0; i <= length; ++i) name[i] = AsciiLower(word[i]);
  const char* const name_end = name + length;
  for (const FamilyInfo& info : kFamilies) {
    const size_t prefix = std::strlen(info.prefix);
    if (std::strncmp(name, info.prefix, prefix) != 0) continue;
    unsigned first, last;
    const char* p = ReadNumber(name + prefix, name_end, &first);
    if (p == nullptr) continue;
    last = first;
    if (p != name_end && *p == '-') p = ReadNumber(p + 1, name_end, &last);
    if (p != name_end || first > last || last >= info.count) NoSuchChannel(item, end);
    for (unsigned number = first; number <= last; ++number) {
      for (size_t i = 0; i < channels->count; ++i) {
        if (channels->items[i].family == info.family && channels->items[i].number == number)
          UsageError("a channel given twice in", word);
      }
      channels->items[channels->count++] = Channel{info.family, static_cast<uint8_t>(number)};
    }
    return;
  }
  NoSuchChannel(item, end);
}

}  // namespace

void AddChannels(const char* list, ChannelList* channels) {
  const char* item = list;
  for (;;) {
    const char* end = std::strchr(item, ',');
    if (end == nullptr) end = item + std::strlen(item);
    AddItem(item, end, channels);
    if (*end == '\0') return;
    item = end + 1;
  }
}

const char* ChannelName(const Channel& channel) { return InfoOf(channel.family).names[channel.number]; }

Value ReadChannel(const Channel& channel) {
  constexpr uint32_t kQuery = 2;
  switch (channel.family) {
    case Family::Volts:
      return Value{ead(channel.number, 0), 0};
    case Family::Raw:
      return Value{0, ea(channel.number, 0)};
    case Family::DigitalIn:
      return Value{0, eb(channel.number, 0)};
    case Family::DigitalOut:
      return Value{0, sb(channel.number, kQuery)};
  }
  return Value{0, 0};
}

double HighestRate(const ChannelList& channels) {
  double seconds = 0;
  for (size_t i = 0; i < channels.count; ++i) {
    const FamilyInfo& info = InfoOf(channels.items[i].family);
    const bool analog = info.family == Family::Volts || info.family == Family::Raw;
    seconds += (analog ? kAnalogPauseSeconds : 0) + info.accesses * kAccessSeconds;
  }
  return 1 / seconds;
}

}  // namespace kdr
