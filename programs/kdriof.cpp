// kdriof: one board operation per run; the result line goes to fdll32.txt in the
// directory of the program path the caller used.
#include "frontend/dispatch.h"

int main(int argc, char** argv) { kdr::RunDriver(argc, argv, kdr::ResultDestination::ResultFile); }
