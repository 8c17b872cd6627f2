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
  if (IsHelp(subcommand)) ShowHelp();
  if (std::strcmp(subcommand, "--version") == 0) {
    Print(kVersionLine);
    _exit(0);
  }
  if (std::strcmp(subcommand, "session") == 0) {
    if (argc == 3 && IsHelp(argv[2])) ShowHelp();
    if (argc > 2) UsageError("session takes no argument, not", argv[2]);
    RunSession();
  }
  if (std::strcmp(subcommand, "sample") == 0) RunSample(argc - 2, argv + 2);
  UsageError("unknown subcommand", subcommand);
}

}  // namespace kdr
