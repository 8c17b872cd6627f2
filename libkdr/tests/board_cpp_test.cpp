// The C++ layer on the simulated board: every method against kdrsim --show,
// the exceptions, the RAII handle and sampling as a range.
#include "fixture.hpp"

#include <kdr/board.hpp>

#include <type_traits>

namespace {

using kdrtest::SimBoard;

static_assert(!std::is_copy_constructible_v<kdr::Board> && !std::is_copy_assignable_v<kdr::Board>);
static_assert(std::is_nothrow_move_constructible_v<kdr::Board> &&
              std::is_nothrow_move_assignable_v<kdr::Board>);
static_assert(std::is_base_of_v<std::runtime_error, kdr::BoardError> &&
              std::is_base_of_v<kdr::BoardError, kdr::BoardBusy> &&
              std::is_base_of_v<kdr::BoardError, kdr::BoardAccessError> &&
              std::is_base_of_v<kdr::BoardError, kdr::BoardNotFound> &&
              std::is_base_of_v<kdr::BoardError, kdr::SessionEnded>);

TEST(CppBoard, EveryMethodAgainstTheBoard) {
  SimBoard sim("ea 2 = 2.00 V\nea 6 = 17\neb 0 = on\neb 15 = on\n");
  ASSERT_TRUE(sim.ok());
  kdr::Board board(sim.launcher_strings());
  double volts = board.read_analog(2);
  EXPECT_EQ(volts, sim.volts("EA2"));
  EXPECT_EQ(board.read_analog_raw(6), 17);
  EXPECT_EQ(sim.value("EA6"), 17);
  EXPECT_DOUBLE_EQ(board.write_analog(0, 4.5), 128 * 9.0 / 255.0);
  EXPECT_EQ(sim.value("SA0"), 128);
  board.write_analog_raw(1, 250);
  EXPECT_EQ(sim.value("SA1"), 250);
  EXPECT_TRUE(board.read_digital(15));
  EXPECT_FALSE(board.read_digital(14));
  EXPECT_EQ(board.read_digital_all(), 0x8001u);
  board.write_digital(11, true);
  EXPECT_EQ(sim.value("SB11"), 1);
  EXPECT_TRUE(board.digital_output(11));
  board.write_digital(11, false);
  EXPECT_EQ(sim.value("SB11"), 0);
  EXPECT_FALSE(board.digital_output(11));
  EXPECT_EQ(board.title(), "KDR");
  EXPECT_NE(board.detail().find("ex\xc3\xa9" "cutable"), std::string::npos);

  std::vector<kdr_request> requests = {{KDR_WRITE_DIGITAL, 4, 1, 0, 0},
                                       {KDR_READ_ANALOG_RAW, 6, 0, 0, 0}};
  board.batch(requests);
  EXPECT_EQ(requests[1].result, 17);
  EXPECT_EQ(sim.value("SB4"), 1);

  // Moved: the session goes with the handle.
  kdr::Board moved = std::move(board);
  EXPECT_EQ(moved.read_analog_raw(6), 17);
  EXPECT_THROW(board.title(), std::logic_error);
}

TEST(CppBoard, SamplingIsARangeOfRecords) {
  SimBoard sim("ea 1 = 99\neb 5 = on\n");
  ASSERT_TRUE(sim.ok());
  kdr::Board board(sim.launcher_strings());
  board.write_digital(2, true);
  unsigned long long count = 0;
  for (const kdr::Record& record : board.sample("ea1,eb5,sb2,eb6", 100, 4)) {
    EXPECT_EQ(record.seq, count++);
    EXPECT_EQ(record.values, (std::vector<double>{99, 1, 1, 0}));
  }
  EXPECT_EQ(count, 4u);
  // Left early: the run ends with the range.
  {
    kdr::Sampling run = board.sample("eb5", 50);
    auto record = run.begin();
    ASSERT_NE(record, run.end());
    EXPECT_EQ(record->values.at(0), 1);
  }
  EXPECT_EQ(kdrtest::children().size(), 1u) << "the sampling run is not reaped";
}

TEST(CppBoard, ArgumentsOutOfRangeThrowInvalidArgument) {
  SimBoard sim;
  ASSERT_TRUE(sim.ok());
  kdr::Board board(sim.launcher_strings());
  sim.clear_trace();
  EXPECT_THROW(board.read_analog(8), std::invalid_argument);
  EXPECT_THROW(board.read_analog_raw(-1), std::invalid_argument);
  EXPECT_THROW(board.write_analog(0, 9.5), std::invalid_argument);
  EXPECT_THROW(board.write_analog_raw(0, 300), std::invalid_argument);
  EXPECT_THROW(board.write_digital(16, true), std::invalid_argument);
  EXPECT_THROW(board.digital_output(-3), std::invalid_argument);
  EXPECT_THROW(board.read_digital(99), std::invalid_argument);
  EXPECT_THROW(board.sample("ead9", 10, 1), std::invalid_argument);
  try {
    board.read_analog(8);
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("0 to 7, not 8"), std::string::npos) << error.what();
  }
  EXPECT_EQ(sim.trace(), "");
}

}  // namespace
