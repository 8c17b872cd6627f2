// Sampling records read by their order in the line, whatever the values'
// keys, and the ends of a run, from a stand-in kdr program.
#include "fixture.hpp"

#include <kdr.h>

#include <cstdlib>

namespace {

class StandIn : public testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::getenv("KDR_PROGRAM");
    saved_ = saved != nullptr ? saved : "";
    setenv("KDR_PROGRAM", LIBKDR_TEST_STAND_IN, 1);
    ASSERT_EQ(kdr_open(&board_, nullptr), KDR_OK) << kdr_last_report(nullptr);
  }
  void TearDown() override {
    kdr_close(board_);
    setenv("KDR_PROGRAM", saved_.c_str(), 1);
  }
  // The stand-in's run of that rate (see stand-in-kdr.sh).
  kdr_sampling* run(double rate) {
    kdr_sampling* sampling = nullptr;
    EXPECT_EQ(kdr_sample_open(&sampling, board_, "ead0,eb3,ea5", rate, 0), KDR_OK)
        << kdr_last_report(board_);
    return sampling;
  }
  kdr_board* board_ = nullptr;
  std::string saved_;
};

TEST_F(StandIn, RecordsWithTheChannelsNames) {
  kdr_sampling* sampling = run(1);
  kdr_record record;
  ASSERT_EQ(kdr_sample_next(sampling, &record), KDR_OK) << kdr_last_report(board_);
  EXPECT_EQ(record.seq, 0u);
  EXPECT_EQ(record.monotonic, 12.25);
  EXPECT_DOUBLE_EQ(record.time, 1799016789.113465);  // 2027-01-03T22:53:09.113465Z
  EXPECT_EQ(record.count, 3u);
  EXPECT_EQ(record.values[0], 1.19624);
  EXPECT_EQ(record.values[1], 1);
  EXPECT_EQ(record.values[2], 200);
  ASSERT_EQ(kdr_sample_next(sampling, &record), KDR_OK);
  EXPECT_EQ(record.seq, 1u);
  EXPECT_EQ(record.missed, 3u);
  EXPECT_EQ(record.values[2], 7);
  EXPECT_EQ(kdr_sample_next(sampling, &record), KDR_END);
  kdr_sample_close(sampling);
}

TEST_F(StandIn, RecordsWithTheNamesAndUnits) {
  kdr_sampling* sampling = run(2);
  kdr_record record;
  ASSERT_EQ(kdr_sample_next(sampling, &record), KDR_OK) << kdr_last_report(board_);
  EXPECT_EQ(record.time, 1799016789.0);
  EXPECT_EQ(record.values[0], 2.46);
  EXPECT_EQ(record.values[2], 255);
  EXPECT_EQ(kdr_sample_next(sampling, &record), KDR_END);
  kdr_sample_close(sampling);
}

TEST_F(StandIn, ARunThatFailsOrIsKilled) {
  kdr_record record;
  kdr_sampling* sampling = run(3);
  EXPECT_EQ(kdr_sample_next(sampling, &record), KDR_EACCESS);
  EXPECT_NE(std::string(kdr_last_report(board_)).find("kdr-access check"), std::string::npos)
      << kdr_last_report(board_);
  kdr_sample_close(sampling);
  sampling = run(4);
  EXPECT_EQ(kdr_sample_next(sampling, &record), KDR_OK);
  EXPECT_EQ(kdr_sample_next(sampling, &record), KDR_EENDED);
  EXPECT_NE(std::string(kdr_last_report(board_)).find("killed by SIGKILL"), std::string::npos)
      << kdr_last_report(board_);
  kdr_sample_close(sampling);
  EXPECT_EQ(kdrtest::children().size(), 1u) << "only the session is left";
}

}  // namespace
