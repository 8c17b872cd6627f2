// The two analog outputs: raw bytes and volts written to 0x302 and 0x312, the range
// checks that answer -777 without touching a port, the names and the read-backs.
#include <csignal>

#include "blackbox/board_cases.h"

namespace kdrtest {
namespace {

// Output ports holding bytes that no case writes, so that a read-back that looked
// at them would show it.
const char kBoard[] =
    "port 0x302 = 0x55\n"
    "port 0x312 = 0xaa\n";

class AnalogOutputs : public BoardTest {};

TEST_F(AnalogOutputs, RawValueIsWrittenToTheOutputPort) {
  CheckAll({
      {{"sa", "0", "255"}, kBoard, WriteAccess(0x302, 0xff), "255", true},
      {{"sa", "1", "0"}, kBoard, WriteAccess(0x312, 0x00), "0", true},
      {{"sa", "1", "128"}, kBoard, WriteAccess(0x312, 0x80), "128"},
      {{"sa", "0", "6.5"}, kBoard, WriteAccess(0x302, 0x06), "6"},
      // The output number reaches the function as the low 32 bits of the rounded value.
      {{"sa", "4294967297", "7"}, kBoard, WriteAccess(0x312, 0x07), "7"},
      // Out of range, negatives included: no access.
      {{"sa", "0", "256"}, kBoard, {}, "-777", true},
      {{"sa", "0", "-1"}, kBoard, {}, "-777"},
      {{"sa", "2", "5"}, kBoard, {}, "-777"},
      {{"sa", "-1", "5"}, kBoard, {}, "-777"},
      {{"sa", "1", "4294967296"}, kBoard, WriteAccess(0x312, 0x00), "0"},
      // Without numbers: output 11, value 22; with one number, value 22.
      {{"sa"}, kBoard, {}, "-777"},
      {{"sa", "0"}, kBoard, WriteAccess(0x302, 22), "22", true},
  });
}

TEST_F(AnalogOutputs, VoltsAreWrittenAsTheNearestRawByteAndAnsweredAsGiven) {
  CheckAll({
      {{"sad", "0", "9"}, kBoard, WriteAccess(0x302, 0xff), "   9.00000", true},
      {{"sad", "1", "0"}, kBoard, WriteAccess(0x312, 0x00), "   0.00000", true},
      {{"sad", "0", "1"}, kBoard, WriteAccess(0x302, 28), "   1.00000"},
      {{"sad", "1", "5"}, kBoard, WriteAccess(0x312, 142), "   5.00000"},
      {{"sad", "0", "8.9"}, kBoard, WriteAccess(0x302, 252), "   8.90000"},
      // The three exact halves go to the even neighbour.
      {{"sad", "0", "1.5"}, kBoard, WriteAccess(0x302, 42), "   1.50000", true},
      {{"sad", "1", "4.5"}, kBoard, WriteAccess(0x312, 128), "   4.50000"},
      {{"sad", "0", "7.5"}, kBoard, WriteAccess(0x302, 212), "   7.50000"},
      // Negative zero is inside the range; the answer keeps its sign.
      {{"sad", "0", "-0"}, kBoard, WriteAccess(0x302, 0x00), "  -0.00000", true},
      // Out of range: no access.
      {{"sad", "0", "9.000001"}, kBoard, {}, "-777.00000", true},
      {{"sad", "1", "-0.001"}, kBoard, {}, "-777.00000"},
      {{"sad", "2", "5"}, kBoard, {}, "-777.00000"},
      {{"sad", "-1", "5"}, kBoard, {}, "-777.00000"},
      // One number: 22 V.
      {{"sad", "0"}, kBoard, {}, "-777.00000"},
      // The volts reach the function unrounded, so a huge value is simply out of range.
      {{"sad", "0", "1e300"}, kBoard, {}, "-777.00000", true},
  });
}

TEST_F(AnalogOutputs, HugeRawValueEndsTheRunWhenItIsRounded) {
  for (Program p : kBothPrograms) {
    SCOPED_TRACE(NameOf(p));
    std::remove(ResultFile().c_str());
    RunOptions o = OnBoard(p, {"sa", "0", "1e300"}, kBoard);
    UseLocale(&o, "C.utf8");
    RunResult r = kdrtest::RunProgram(o);
    ASSERT_TRUE(r.ran);
    EXPECT_REPORT(r, "EInvalidOp", NameOf(p), "Op\xC3\xA9ration en virgule flottante incorrecte");
    EXPECT_KILLED_BY(r, SIGFPE);
    EXPECT_OUTPUT(r, "");
    EXPECT_EQ(Lines(r.trace), "") << "trace";
    if (p == Program::kKdriof) {
      EXPECT_TRUE(FileHolds(ResultFile(), ""));
    }
  }
}

TEST_F(AnalogOutputs, NamesAndReadBacksTouchNoPort) {
  CheckAll({
      // nsa looks at the low 16 bits, nsad at all 32.
      {{"nsa", "0"}, kBoard, {}, "SA0", true},
      {{"nsa", "1"}, kBoard, {}, "SA1"},
      {{"nsa", "2"}, kBoard, {}, ""},
      {{"nsa", "65536"}, kBoard, {}, "SA0", true},
      {{"nsa", "65537"}, kBoard, {}, "SA1"},
      {{"nsa", "-65536"}, kBoard, {}, "SA0"},
      {{"nsa", "-1"}, kBoard, {}, ""},
      {{"nsad", "0"}, kBoard, {}, "SA0 (V)", true},
      {{"nsad", "1"}, kBoard, {}, "SA1 (V)"},
      {{"nsad", "65536"}, kBoard, {}, "", true},
      {{"nsad", "65537"}, kBoard, {}, ""},
      {{"nsad", "-65536"}, kBoard, {}, ""},
      // The read-backs answer -777 whatever the output ports hold.
      {{"rsa", "0"}, kBoard, {}, "-777", true},
      {{"rsa", "1"}, kBoard, {}, "-777"},
      {{"rsa", "1e18"}, kBoard, {}, "-777"},
      {{"rsad", "0"}, kBoard, {}, "-777.00000", true},
      {{"rsad", "1"}, kBoard, {}, "-777.00000"},
  });
}

}  // namespace
}  // namespace kdrtest
