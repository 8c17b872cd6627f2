// The eight analog inputs: select code, discarded read, 1 ms pause and answering
// read, the low 8 bits of the channel number, the reading in volts and the names.
#include <algorithm>
#include <chrono>

#include "blackbox/board_cases.h"

namespace kdrtest {
namespace {

// Every data port answers a different first and second byte, so that the answer
// shows which read it came from.
const char kScriptedBoard[] =
    "read 0x301 = 0x11 0x80\n"
    "read 0x311 = 0x22 0x5a\n";

class AnalogInputs : public BoardTest {};

TEST_F(AnalogInputs, ReadingSelectsTheInputAndAnswersTheSecondRead) {
  const Trace first_block0 = AnalogReading(0x300, 0x04, 0x11, 0x80);
  const Trace second_block0 = AnalogReading(0x310, 0x04, 0x22, 0x5a);
  const Trace pause_only = {kPause};
  CheckAll({
      {{"ea", "0"}, kScriptedBoard, first_block0, "128", true},
      {{"ea", "1"}, kScriptedBoard, AnalogReading(0x300, 0x08, 0x11, 0x80), "128"},
      {{"ea", "2"}, kScriptedBoard, AnalogReading(0x300, 0x01, 0x11, 0x80), "128"},
      {{"ea", "3"}, kScriptedBoard, AnalogReading(0x300, 0x02, 0x11, 0x80), "128"},
      {{"ea", "4"}, kScriptedBoard, second_block0, "90"},
      {{"ea", "5"}, kScriptedBoard, AnalogReading(0x310, 0x08, 0x22, 0x5a), "90", true},
      {{"ea", "6"}, kScriptedBoard, AnalogReading(0x310, 0x01, 0x22, 0x5a), "90"},
      {{"ea", "7"}, kScriptedBoard, AnalogReading(0x310, 0x02, 0x22, 0x5a), "90"},
      // Both ends of the byte range of the answer.
      {{"ea", "2"}, "read 0x301 = 0xff 0x00\n", AnalogReading(0x300, 0x01, 0xff, 0x00), "0"},
      {{"ea", "6"}, "read 0x311 = 0x00 0xff\n", AnalogReading(0x310, 0x01, 0x00, 0xff), "255"},
      // Without a script both reads answer the byte the data port holds.
      {{"ea", "3"}, "port 0x301 = 0x07\n", AnalogReading(0x300, 0x02, 0x07, 0x07), "7"},
      // Only the low 8 bits of the channel count.
      {{"ea", "256"}, kScriptedBoard, first_block0, "128"},
      {{"ea", "263"}, kScriptedBoard, AnalogReading(0x310, 0x02, 0x22, 0x5a), "90"},
      {{"ea", "-256"}, kScriptedBoard, first_block0, "128"},
      // Channel 8 and 255: no access, but the pause all the same.
      {{"ea", "264"}, kScriptedBoard, pause_only, "-777", true},
      {{"ea", "-1"}, kScriptedBoard, pause_only, "-777"},
      {{"ea", "8"}, kScriptedBoard, pause_only, "-777"},
      // The channel is rounded to nearest, ties to even.
      {{"ea", "6.5"}, kScriptedBoard, AnalogReading(0x310, 0x01, 0x22, 0x5a), "90"},
      {{"ea", "7.5"}, kScriptedBoard, pause_only, "-777"},
      {{"ea", "3.4999"}, kScriptedBoard, AnalogReading(0x300, 0x02, 0x11, 0x80), "128"},
      // Without a number the channel is 11.
      {{"ea"}, kScriptedBoard, pause_only, "-777"},
  });
}

TEST_F(AnalogInputs, VoltsAreTheSecondReadScaledTo2Point46) {
  CheckAll({
      {{"ead", "3"}, "read 0x301 = 0xff 0x00\n", AnalogReading(0x300, 0x02, 0xff, 0x00),
       "   0.00000", true},
      {{"ead", "3"}, "read 0x301 = 0x00 0x01\n", AnalogReading(0x300, 0x02, 0x00, 0x01),
       "   0.00965"},
      {{"ead", "4"}, "read 0x311 = 0x00 0x80\n", AnalogReading(0x310, 0x04, 0x00, 0x80),
       "   1.23482", true},
      {{"ead", "0"}, "read 0x301 = 0x00 0xff\n", AnalogReading(0x300, 0x04, 0x00, 0xff),
       "   2.46000"},
      {{"ead", "263"}, "read 0x311 = 0x00 0xff\n", AnalogReading(0x310, 0x02, 0x00, 0xff),
       "   2.46000"},
      // An invalid channel has no range check of its own: -777 scaled as a reading.
      {{"ead", "8"}, kScriptedBoard, {kPause}, "  -7.49576", true},
      {{"ead", "-1"}, kScriptedBoard, {kPause}, "  -7.49576"},
  });
}

TEST_F(AnalogInputs, NamesLookAtAll32BitsAndTouchNoPort) {
  CheckAll({
      {{"nea", "0"}, kScriptedBoard, {}, "EA0", true},
      {{"nea", "7"}, kScriptedBoard, {}, "EA7"},
      {{"nea", "8"}, kScriptedBoard, {}, ""},
      {{"nea", "256"}, kScriptedBoard, {}, "", true},
      {{"nea", "-1"}, kScriptedBoard, {}, ""},
      {{"nea"}, kScriptedBoard, {}, ""},
      {{"nead", "0"}, kScriptedBoard, {}, "EA0 (V)", true},
      {{"nead", "7"}, kScriptedBoard, {}, "EA7 (V)"},
      {{"nead", "8"}, kScriptedBoard, {}, ""},
      {{"nead", "256"}, kScriptedBoard, {}, ""},
      {{"nead", "-1"}, kScriptedBoard, {}, ""},
  });
}

// A caller's timer slack survives the exec, and the settling pause is slept with the
// board held: the drivers set their own, so that a reading takes its usual time and
// keeps nobody out for the caller's half second.
TEST_F(AnalogInputs, ACallersTimerSlackDoesNotLengthenTheSettlingPause) {
  for (Program p : kBothPrograms) {
    SCOPED_TRACE(NameOf(p));
    std::vector<double> seconds;
    for (int i = 0; i < 5; ++i) {
      RunOptions o = Command(p, {"ea", "0"});
      o.timer_slack_ns = 500'000'000;
      const auto start = std::chrono::steady_clock::now();
      const RunResult r = RunProgram(o);
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      EXPECT_STATUS(r, 0);
      EXPECT_EQ(Answer(p, r), "0\n");
    }
    std::sort(seconds.begin(), seconds.end());
    EXPECT_LT(seconds[2], 0.1) << "the middle one of five runs";
  }
}

}  // namespace
}  // namespace kdrtest
