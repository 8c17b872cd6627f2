#include "kdrcmd/kdr_program.h"

#include <cstring>
#include <unistd.h>

#include "frontend/command.h"
#include "kdrcmd/sample.h"
#include "kdrcmd/session.h"
#include "kdrcmd/usage.h"

namespace kdr {
namespace {

constexpr char kVersionLine[] = "kdr " KDR_VERSION "\n";

constexpr char kHelp[] =
    "Usage: kdr session\n"
    "       kdr sample [-r HZ] [-n COUNT | -t SECONDS] [-o FILE] [--format csv|jsonl] CHANNELS\n"
    "       kdr sample --view [-r HZ] [-n COUNT | -t SECONDS]\n"
    "       kdr --help | --version\n"
    "Many operations of the KDR board in one process, as kdrio makes them one a run.\n"
    "\n"
    "  session   reads kdrio commands on standard input, one a line (numbers with a\n"
    "            full stop), and answers each at once with one line on standard\n"
    "            output: ok TEXT, invalid TEXT, unknown NAME, fail CLASS CODE MESSAGE\n"
    "            or error TEXT\n"
    "  sample    reads CHANNELS at a set rate and writes one record a scan\n"
    "\n"
    "Channels: ead0-ead7 (analog inputs in volts), ea0-ea7 (raw), eb0-eb15 (digital\n"
    "inputs), sb0-sb15 (digital outputs); a list takes commas, a range a hyphen:\n"
    "ead0-3,eb0-15.\n"
    "\n"
    "Options of sample:\n"
    "  -r HZ             scans a second (default 10)\n"
    "  -n COUNT          stop after COUNT scans\n"
    "  -t SECONDS        stop after SECONDS\n"
    "  -o FILE           write the records into FILE (default: standard output)\n"
    "  --format FORMAT   csv (the default, with a header line) or jsonl\n"
    "  --view            every input and output live on the terminal instead of\n"
    "                    records, redrawn at the rate; q quits\n"
    "SIGINT or SIGTERM ends a sample after its current record.\n"
    "\n"
    "See kdr(1).\n";

void Print(const char* text) {
  ssize_t ignored = write(STDOUT_FILENO, text, std::strlen(text));
  (void)ignored;
}

}  // namespace

void RunKdr(int argc, char** argv) {
  StartRun(argc > 0 ? argv[0] : nullptr, WritePortDeviceHint);
  EnsureStandardStreamsOpen();
  if (argc < 2) {
    Complain("a subcommand is needed: session or sample (kdr --help tells more)");
    _exit(kUsageStatus);
  }
  const char* subcommand = argv[1];
  if (std::strcmp(subcommand, "--help") == 0 || std::strcmp(subcommand, "-h") == 0) {
    Print(kHelp);
    _exit(0);
  }
  if (std::strcmp(subcommand, "--version") == 0) {
    Print(kVersionLine);
    _exit(0);
  }
  if (std::strcmp(subcommand, "session") == 0) {
    if (argc > 2) UsageError("session takes no argument, not", argv[2]);
    RunSession();
  }
  if (std::strcmp(subcommand, "sample") == 0) RunSample(argc - 2, argv + 2);
  UsageError("unknown subcommand", subcommand);
}

}  // namespace kdr
