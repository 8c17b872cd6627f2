// The records of kdr sample: CSV with a header line naming each column, or one
// JSON object a line (doc/kdr.1 has both formats).
#pragma once

#include <cstddef>

#include "kdrcmd/scan_loop.h"

namespace kdr {

enum class RecordFormat : unsigned char { Csv, Jsonl };

// Room for the longest record or header: every channel with its name.
inline constexpr size_t kRecordCapacity = 4096;

// The header line (CSV only; 0 bytes for JSONL).
size_t FormatHeader(RecordFormat format, const ChannelList& channels, char* out);

// One record with its line feed.
size_t FormatRecord(RecordFormat format, const ChannelList& channels, const Scan& scan, char* out);

// Seconds with the decimals given, from nanoseconds, truncated: "12.345678".
size_t FormatSeconds(int64_t nanoseconds, int decimals, char* out);

}  // namespace kdr
