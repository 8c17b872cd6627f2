// kdr: many board operations in one process (kdr session, kdr sample).
#include "kdrcmd/kdr_program.h"

int main(int argc, char** argv) { kdr::RunKdr(argc, argv); }
