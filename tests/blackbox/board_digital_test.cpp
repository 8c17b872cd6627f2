// The sixteen digital inputs and outputs: one bit of 0x304 / 0x314 per input, the
// read-modify-write of 0x303 / 0x313 per output, the names and the read-back.
#include "blackbox/board_cases.h"

namespace kdrtest {
namespace {

class DigitalInputs : public BoardTest {};
class DigitalOutputs : public BoardTest {};

TEST_F(DigitalInputs, InputIsOneBitOfItsBlocksInputPort) {
  CheckAll({
      {{"eb", "0"}, "port 0x304 = 0x01\n", ReadAccess(0x304, 0x01), "1", true},
      {{"eb", "0"}, "port 0x304 = 0xfe\n", ReadAccess(0x304, 0xfe), "0"},
      {{"eb", "3"}, "port 0x304 = 0xf7\n", ReadAccess(0x304, 0xf7), "0"},
      {{"eb", "7"}, "port 0x304 = 0x80\n", ReadAccess(0x304, 0x80), "1"},
      {{"eb", "8"}, "port 0x304 = 0xff\nport 0x314 = 0x01\n", ReadAccess(0x314, 0x01), "1"},
      {{"eb", "15"}, "port 0x314 = 0x80\n", ReadAccess(0x314, 0x80), "1", true},
      {{"eb", "15"}, "port 0x314 = 0x7f\n", ReadAccess(0x314, 0x7f), "0"},
      // The input port is read at every call: a scripted byte wins over the stored one.
      {{"eb", "5"}, "port 0x304 = 0x00\nread 0x304 = 0x20\n", ReadAccess(0x304, 0x20), "1"},
      // Without a number the input is 11: bit 3 of 0x314.
      {{"eb"}, "port 0x314 = 0x08\n", ReadAccess(0x314, 0x08), "1", true},
      {{"eb"}, "port 0x314 = 0xf7\n", ReadAccess(0x314, 0xf7), "0"},
      // The low 32 bits of the rounded number: input 1.
      {{"eb", "4294967297"}, "port 0x304 = 0x02\n", ReadAccess(0x304, 0x02), "1"},
      // Out of range, negatives included: no access.
      {{"eb", "16"}, "port 0x314 = 0xff\n", {}, "-777", true},
      {{"eb", "-1"}, "port 0x314 = 0xff\n", {}, "-777"},
  });
}

TEST_F(DigitalOutputs, ChangeRewritesTheOutputPortAsReadWithOneBitChanged) {
  CheckAll({
      {{"sb", "3", "1"}, "port 0x303 = 0x00\n", DigitalChange(0x303, 0x00, 0x08), "1", true},
      {{"sb", "3", "0"}, "port 0x303 = 0xff\n", DigitalChange(0x303, 0xff, 0xf7), "0", true},
      // The second block: 0x303 is never touched.
      {{"sb", "9", "1"}, "port 0x303 = 0x5a\nport 0x313 = 0x00\n",
       DigitalChange(0x313, 0x00, 0x02), "1"},
      {{"sb", "14", "0"}, "port 0x313 = 0xff\n", DigitalChange(0x313, 0xff, 0xbf), "0"},
      // Both ends of the range, and a bit already in the state asked for.
      {{"sb", "0", "1"}, "port 0x303 = 0x80\n", DigitalChange(0x303, 0x80, 0x81), "1"},
      {{"sb", "7", "0"}, "port 0x303 = 0x80\n", DigitalChange(0x303, 0x80, 0x00), "0"},
      {{"sb", "8", "1"}, "port 0x313 = 0x01\n", DigitalChange(0x313, 0x01, 0x01), "1"},
      {{"sb", "15", "1"}, "port 0x313 = 0x7f\n", DigitalChange(0x313, 0x7f, 0xff), "1"},
      {{"sb", "2", "0"}, "port 0x303 = 0x5b\n", DigitalChange(0x303, 0x5b, 0x5b), "0"},
      // Bit 5 of each block.
      {{"sb", "5", "1"}, "port 0x303 = 0x41\n", DigitalChange(0x303, 0x41, 0x61), "1"},
      {{"sb", "13", "0"}, "port 0x313 = 0xff\n", DigitalChange(0x313, 0xff, 0xdf), "0"},
      // The byte changed is the one read, not the one the port held before the run.
      {{"sb", "1", "1"}, "port 0x303 = 0xff\nread 0x303 = 0x10\n",
       DigitalChange(0x303, 0x10, 0x12), "1"},
  });
}

TEST_F(DigitalOutputs, QueryAndOtherActionsWriteBackTheByteRead) {
  CheckAll({
      // A query answers the bit as read.
      {{"sb", "3", "2"}, "port 0x303 = 0x08\n", DigitalChange(0x303, 0x08, 0x08), "1", true},
      {{"sb", "3", "2"}, "port 0x303 = 0xf7\n", DigitalChange(0x303, 0xf7, 0xf7), "0"},
      {{"sb", "12", "2"}, "port 0x313 = 0x10\n", DigitalChange(0x313, 0x10, 0x10), "1"},
      // Any other action answers itself.
      {{"sb", "3", "5"}, "port 0x303 = 0x5a\n", DigitalChange(0x303, 0x5a, 0x5a), "5", true},
      {{"sb", "3", "-1"}, "port 0x303 = 0xa5\n", DigitalChange(0x303, 0xa5, 0xa5), "-1"},
      // Without numbers: output 11, action 22.
      {{"sb"}, "port 0x313 = 0x3c\n", DigitalChange(0x313, 0x3c, 0x3c), "22"},
      // Out of range, negatives included: no access whatever the action.
      {{"sb", "16", "1"}, "port 0x303 = 0xff\nport 0x313 = 0xff\n", {}, "-777", true},
      {{"sb", "-1", "2"}, "port 0x303 = 0xff\nport 0x313 = 0xff\n", {}, "-777"},
  });
}

TEST_F(DigitalOutputs, NamesAndReadBackTouchNoPort) {
  const char board[] = "port 0x303 = 0xff\nport 0x304 = 0xff\n";
  CheckAll({
      {{"neb", "0"}, board, {}, "NEB0", true},
      {{"neb", "15"}, board, {}, "NEB15"},
      {{"neb", "16"}, board, {}, "", true},
      {{"neb", "-1"}, board, {}, ""},
      {{"neb"}, board, {}, "NEB11"},
      {{"nsb", "0"}, board, {}, "SB0"},
      {{"nsb", "10"}, board, {}, "SB10", true},
      {{"nsb", "15"}, board, {}, "SB15"},
      {{"nsb", "16"}, board, {}, ""},
      {{"rsb", "0"}, board, {}, "-777", true},
      {{"rsb", "3"}, board, {}, "-777"},
      {{"rsb", "-1"}, board, {}, "-777"},
  });
}

}  // namespace
}  // namespace kdrtest
