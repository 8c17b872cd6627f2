#include "kdrcmd/sample_records.h"

#include <cstring>
#include <ctime>

#include "kdrcmd/text_buffer.h"
#include "number/numeric.h"

namespace kdr {
namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

struct Text {
  char* out;
  size_t length;
};

void Add(Text& text, const char* bytes, size_t count) {
  std::memcpy(text.out + text.length, bytes, count);
  text.length += count;
}

void Add(Text& text, const char* bytes) { Add(text, bytes, std::strlen(bytes)); }

// At least `width` digits, with leading zeros.
void AddNumber(Text& text, uint64_t value, int width = 1) {
  text.length += FormatCount(value, text.out + text.length, width);
}

// UTC, ISO 8601 with microseconds: 2026-12-19T05:30:45.123456Z.
void AddWallTime(Text& text, int64_t nanoseconds) {
  const time_t seconds = static_cast<time_t>(nanoseconds / kNanosecondsPerSecond);
  tm utc;
  gmtime_r(&seconds, &utc);
  AddNumber(text, static_cast<uint64_t>(utc.tm_year + 1900), 4);
  Add(text, "-");
  AddNumber(text, static_cast<uint64_t>(utc.tm_mon + 1), 2);
  Add(text, "-");
  AddNumber(text, static_cast<uint64_t>(utc.tm_mday), 2);
  Add(text, "T");
  AddNumber(text, static_cast<uint64_t>(utc.tm_hour), 2);
  Add(text, ":");
  AddNumber(text, static_cast<uint64_t>(utc.tm_min), 2);
  Add(text, ":");
  AddNumber(text, static_cast<uint64_t>(utc.tm_sec), 2);
  Add(text, ".");
  AddNumber(text, static_cast<uint64_t>(nanoseconds % kNanosecondsPerSecond / 1000), 6);
  Add(text, "Z");
}

// Volts with 5 decimals and no padding, as kdrio's line without its blanks.
void AddValue(Text& text, const Channel& channel, const Value& value) {
  if (channel.family == Family::Volts) {
    text.length += FormatReal(value.volts, 0, 5, text.out + text.length);
  } else {
    text.length += FormatInteger(value.integer, text.out + text.length);
  }
}

}  // namespace

size_t FormatSeconds(int64_t nanoseconds, int decimals, char* out) {
  Text text{out, 0};
  AddNumber(text, static_cast<uint64_t>(nanoseconds / kNanosecondsPerSecond));
  if (decimals > 0) {
    Add(text, ".");
    int64_t fraction = nanoseconds % kNanosecondsPerSecond;
    for (int i = decimals; i < 9; ++i) fraction /= 10;
    AddNumber(text, static_cast<uint64_t>(fraction), decimals);
  }
  return text.length;
}

size_t FormatHeader(RecordFormat format, const ChannelList& channels, char* out) {
  if (format != RecordFormat::Csv) return 0;
  Text text{out, 0};
  Add(text, "seq,monotonic,time,missed");
  for (size_t i = 0; i < channels.count; ++i) {
    Add(text, ",");
    Add(text, ChannelName(channels.items[i]));
  }
  Add(text, "\n");
  return text.length;
}

size_t FormatRecord(RecordFormat format, const ChannelList& channels, const Scan& scan, char* out) {
  Text text{out, 0};
  const bool csv = format == RecordFormat::Csv;
  Add(text, csv ? "" : "{\"seq\":");
  AddNumber(text, scan.sequence);
  Add(text, csv ? "," : ",\"monotonic\":");
  text.length += FormatSeconds(scan.monotonic_ns, 6, text.out + text.length);
  Add(text, csv ? "," : ",\"time\":\"");
  AddWallTime(text, scan.wall_ns);
  Add(text, csv ? "," : "\",\"missed\":");
  AddNumber(text, scan.missed);
  if (!csv) Add(text, ",\"values\":{");
  for (size_t i = 0; i < channels.count; ++i) {
    if (csv || i > 0) Add(text, ",");
    if (!csv) {
      Add(text, "\"");
      Add(text, ChannelName(channels.items[i]));
      Add(text, "\":");
    }
    AddValue(text, channels.items[i], scan.values[i]);
  }
  Add(text, csv ? "\n" : "}}\n");
  return text.length;
}

}  // namespace kdr
