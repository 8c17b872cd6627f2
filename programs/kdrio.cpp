// kdrio: one board operation per run; the result line goes to standard output.
#include "frontend/dispatch.h"

int main(int argc, char** argv) { kdr::RunDriver(argc, argv, kdr::ResultDestination::StandardOutput); }
