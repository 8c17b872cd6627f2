// Every code from a real failure: injected into the simulated board, a
// missing program, a board held by another caller, a session killed.
#include "fixture.hpp"

#include <kdr.h>
#include <kdr/board.hpp>

#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using kdrtest::SimBoard;
using kdrtest::words;

struct Injected {
  const char* line;
  int code;
  const char* report;  // a part of the report
};

class InjectedFailure : public testing::TestWithParam<Injected> {};

TEST_P(InjectedFailure, GivesItsCodeAndReportThenTheSessionGoesOn) {
  SimBoard sim(std::string(GetParam().line) + "\n");
  ASSERT_TRUE(sim.ok());
  kdr_board* board;
  ASSERT_EQ(kdr_open(&board, sim.launcher()), KDR_OK) << kdr_last_report(nullptr);
  int on = -1;
  EXPECT_EQ(kdr_read_digital(board, 0, &on), GetParam().code);
  std::string report = kdr_last_report(board);
  EXPECT_NE(report.find(GetParam().report), std::string::npos) << report;
  EXPECT_EQ(kdr_read_digital(board, 0, &on), KDR_OK) << kdr_last_report(board);
  // The failure's report stays until the thread's next failure.
  EXPECT_EQ(kdr_last_report(board), report);
  kdr_close(board);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, InjectedFailure,
    testing::Values(
        Injected{"fail open 1 errno 13", KDR_EACCESS, "Erreur E/S 13.): this user may not open"},
        Injected{"fail open 1 errno 13", KDR_EACCESS, "run 'kdr-access check'"},
        Injected{"fail open 1 errno 1", KDR_EACCESS, "Erreur E/S 1.): "},
        Injected{"fail open 1 errno 1", KDR_EACCESS, "'kdr-access check'"},
        Injected{"fail lockopen 1 errno 2", KDR_ENODEV, "no port device /dev/port"},
        Injected{"fail read 1 errno 5", KDR_EIO, "failed (EInOutError: Acc\xc3\xa8s au fichier"}),
    [](const testing::TestParamInfo<Injected>& info) { return "case" + std::to_string(info.index); });

TEST(Failures, CppExceptionsByKind) {
  SimBoard sim;
  ASSERT_TRUE(sim.ok());
  auto board_with = [&](const char* line, const char* name) {
    return kdr::Board(sim.launcher_with(std::string(line) + "\n", name));
  };
  kdr::Board no_access = board_with("fail open 1 errno 13", "no-access");
  EXPECT_THROW(no_access.read_digital(0), kdr::BoardAccessError);
  kdr::Board no_device = board_with("fail lockopen 1 errno 2", "no-device");
  EXPECT_THROW(no_device.write_digital(0, true), kdr::BoardNotFound);
  kdr::Board failing = board_with("fail read 1 errno 5", "failing");
  try {
    failing.read_analog_raw(0);
    ADD_FAILURE() << "no exception";
  } catch (const kdr::BoardError& error) {
    EXPECT_EQ(error.code(), KDR_EIO);
    EXPECT_EQ(typeid(error), typeid(kdr::BoardError));
  }
}

TEST(Failures, ABoardHeldTwoSecondsIsBusy) {
  SimBoard sim;
  ASSERT_TRUE(sim.ok());
  kdr::Board holder(sim.launcher_with("hold read 1 3500\n", "holder"));
  kdr::Board waiter(sim.launcher_strings());
  kdr_board* c_waiter;
  ASSERT_EQ(kdr_open(&c_waiter, sim.launcher()), KDR_OK);
  std::thread holding([&] { holder.read_analog_raw(0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::thread cpp_waiting([&] { EXPECT_THROW(waiter.write_digital(1, true), kdr::BoardBusy); });
  auto start = std::chrono::steady_clock::now();
  int on;
  EXPECT_EQ(kdr_read_digital(c_waiter, 1, &on), KDR_EBUSY);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  EXPECT_NE(std::string(kdr_last_report(c_waiter)).find("try again"), std::string::npos);
  cpp_waiting.join();
  holding.join();
  EXPECT_NO_THROW(waiter.write_digital(1, true));
  kdr_close(c_waiter);
}

TEST(Failures, TheProgramMissing) {
  const char* saved = std::getenv("KDR_PROGRAM");
  std::string program = saved != nullptr ? saved : "";
  kdr_board* board = reinterpret_cast<kdr_board*>(1);
  setenv("KDR_PROGRAM", "/nonexistent/kdr", 1);
  EXPECT_EQ(kdr_open(&board, nullptr), KDR_ENODEV);
  EXPECT_EQ(board, nullptr);
  EXPECT_NE(std::string(kdr_last_report(nullptr)).find("/nonexistent/kdr"), std::string::npos)
      << kdr_last_report(nullptr);
  EXPECT_THROW(kdr::Board(), kdr::BoardNotFound);
  // Not on PATH.
  unsetenv("KDR_PROGRAM");
  const char* path = std::getenv("PATH");
  std::string saved_path = path != nullptr ? path : "";
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(kdr_open(&board, nullptr), KDR_ENODEV);
  EXPECT_NE(std::string(kdr_last_report(nullptr)).find("not found on PATH"), std::string::npos)
      << kdr_last_report(nullptr);
  setenv("PATH", saved_path.c_str(), 1);
  setenv("KDR_PROGRAM", program.c_str(), 1);
  // A launcher that is not there.
  const char* launcher[] = {"/nonexistent/kdrsim", "--", nullptr};
  EXPECT_EQ(kdr_open(&board, launcher), KDR_ENODEV);
  EXPECT_NE(std::string(kdr_last_report(nullptr)).find("could not be started"), std::string::npos);
}

// The caller's own resources: no descriptor left for the session's pipes.
TEST(Failures, NoDescriptorLeftIsTheCallersOwn) {
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(*kdrtest::descriptors().rbegin() + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  std::vector<int> fillers;  // the free numbers below the limit
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  kdr_board* board;
  int code = kdr_open(&board, nullptr);
  std::string report = kdr_last_report(nullptr);
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(code, KDR_ESYSTEM);
  EXPECT_NE(report.find("Too many open files"), std::string::npos) << report;
  EXPECT_TRUE(kdrtest::children().empty());
}

TEST(Failures, ASessionKilledEndsTheCallAndTheNextStartsAnother) {
  SimBoard sim("hold read 1 1500\n");
  ASSERT_TRUE(sim.ok());
  kdr_board* board;
  ASSERT_EQ(kdr_open(&board, sim.launcher()), KDR_OK) << kdr_last_report(nullptr);
  std::set<int> sessions = kdrtest::children();
  ASSERT_EQ(sessions.size(), 1u);
  int first = *sessions.begin();
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(first, SIGKILL);
  });
  int value;
  EXPECT_EQ(kdr_read_analog_raw(board, 0, &value), KDR_EENDED);
  killer.join();
  std::string report = kdr_last_report(board);
  EXPECT_NE(report.find("killed by SIGKILL"), std::string::npos) << report;
  EXPECT_NE(report.find("the next call starts a new session"), std::string::npos) << report;
  EXPECT_EQ(kdrtest::children().count(first), 0u) << "the killed session is left a zombie";
  EXPECT_EQ(kdr_read_analog_raw(board, 0, &value), KDR_OK) << kdr_last_report(board);
  sessions = kdrtest::children();
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions.count(first), 0u);
  kdr_close(board);
  EXPECT_TRUE(kdrtest::children().empty());

  // In C++, the same as SessionEnded.
  kdr::Board cpp(sim.launcher_strings());
  int session = *kdrtest::children().begin();
  std::thread cpp_killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(session, SIGKILL);
  });
  EXPECT_THROW(cpp.read_analog(0), kdr::SessionEnded);
  cpp_killer.join();
}

}  // namespace
