// kdr sample's command line: the channels, the rate, a count or a duration, the
// output and its format, or the live view instead of records.
#pragma once

#include "kdrcmd/sample_records.h"
#include "kdrcmd/scan_loop.h"

namespace kdr {

struct SampleOptions {
  ScanPlan plan;
  const char* rate_text;  // as given, for the messages
  const char* file;       // null: standard output
  RecordFormat format;
  bool format_given;
  bool view;  // the live view instead of records
  bool end_with_input;  // also end when standard input ends or brings something
  const char* first_channel;
};

// The command line into *options. A usage error, a rate the board cannot reach
// for the channels and a view without a terminal end the run with status 2 and
// one line on standard error, before anything is touched; --help and -h show the
// usage.
void ReadSampleOptions(int argc, char** argv, SampleOptions* options);

}  // namespace kdr
