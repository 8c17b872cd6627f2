// Every board function answers under its own name and under its "std" twin: the
// same arguments give the same bytes out, the same status and the same accesses.
#include "blackbox/board_cases.h"

namespace kdrtest {
namespace {

// Every port that a command reads holds a different byte, and the analog data
// ports answer a different byte at each read.
const char kBoard[] =
    "read 0x301 = 0x11 0x80\n"
    "read 0x311 = 0x22 0x5a\n"
    "port 0x302 = 0x33\n"
    "port 0x312 = 0x44\n"
    "port 0x303 = 0x5a\n"
    "port 0x313 = 0xa5\n"
    "port 0x304 = 0x3c\n"
    "port 0x314 = 0xc3\n";

struct TwinCase {
  const char* name;
  std::vector<std::vector<std::string>> numbers;  // argument sets after the name
};

class Twins : public BoardTest {};

TEST_F(Twins, StdNameAnswersExactlyLikeItsFunction) {
  const TwinCase cases[] = {
      {"ea", {{"0"}, {"5"}, {"256"}, {"-1"}, {"8"}, {}}},
      {"nea", {{"0"}, {"7"}, {"8"}, {"256"}}},
      {"ead", {{"3"}, {"7"}, {"263"}, {"8"}}},
      {"nead", {{"0"}, {"7"}, {"-1"}}},
      {"sa", {{"0", "255"}, {"1", "0"}, {"0", "256"}, {"2", "1"}, {"-1", "5"}, {}}},
      {"nsa", {{"1"}, {"65536"}, {"65537"}, {"2"}}},
      {"rsa", {{"0"}, {"1e18"}}},
      {"sad", {{"0", "9"}, {"1", "1.5"}, {"0", "-0"}, {"0", "9.000001"}, {"2", "1"}, {"0"}}},
      {"nsad", {{"0"}, {"1"}, {"65536"}}},
      {"rsad", {{"0"}, {"5"}}},
      {"eb", {{"0"}, {"2"}, {"15"}, {"16"}, {"4294967297"}, {}}},
      {"neb", {{"0"}, {"15"}, {"16"}}},
      {"sb", {{"3", "1"}, {"9", "0"}, {"3", "2"}, {"3", "5"}, {"16", "1"}, {"-1", "2"}, {}}},
      {"nsb", {{"10"}, {"15"}, {"16"}}},
      {"rsb", {{"0"}, {"-1"}}},
      {"titre", {{}, {"5", "6"}}},
      {"detail", {{}}},
  };
  for (const TwinCase& c : cases) {
    for (const std::vector<std::string>& numbers : c.numbers) {
      std::vector<std::string> base = {c.name};
      base.insert(base.end(), numbers.begin(), numbers.end());
      std::vector<std::string> twin = base;
      twin[0] = std::string("std") + c.name;
      SCOPED_TRACE(Shown(base) + " against " + Shown(twin));

      RunResult b = kdrtest::RunProgram(OnBoard(Program::kKdrio, base, kBoard));
      RunResult t = kdrtest::RunProgram(OnBoard(Program::kKdrio, twin, kBoard));
      ASSERT_TRUE(b.ran && t.ran);
      // The base command itself answers one line and ends normally, so that two
      // equally broken runs cannot pass for twins.
      EXPECT_STATUS(b, 0);
      EXPECT_FALSE(b.out.empty() || b.out.back() != '\n') << "\"" << Escape(b.out) << "\"";
      EXPECT_TRUE(BytesAre(t.out, b.out)) << "stdout";
      EXPECT_TRUE(BytesAre(t.err, b.err)) << "stderr";
      EXPECT_EQ(t.exited, b.exited);
      EXPECT_EQ(t.exit_code, b.exit_code);
      EXPECT_EQ(t.signal, b.signal);
      EXPECT_EQ(Lines(t.trace), Lines(b.trace)) << "trace";
    }
  }
}

}  // namespace
}  // namespace kdrtest
