// The result destination of a run: standard output (kdrio) or the result file
// fdll32.txt beside the program path (kdriof). One buffered line at most.
#pragma once

#include <cstdint>

namespace kdr {

enum class ResultDestination : uint8_t { StandardOutput, ResultFile };

void UseStandardOutput();

// Creates or empties the result file and opens it for writing; a failure ends the run.
void OpenResultFile(const char* program_path);

void WriteInteger(int32_t value);
void WriteText(const char* text);
void WriteReal(double value);

// Appends the line feed; standard output then writes the line out.
void EndLine();

// Ends the run with the I/O failure if a write failed since the last test.
void TestIoStatus();

// Writes the buffered line out and closes the result file; a failure ends the run.
void CloseResultFile();

// End processing of every run, normal or failed: standard output, if it was used,
// has its buffer written out. The result file's buffer is never written here.
// Reports nothing; safe in a signal handler.
void EndOfProgram();

}  // namespace kdr
