// The caller's threads and processes: one board shared by threads, several
// processes on one live board, fork, SIGPIPE, descriptors and zombies.
#include "fixture.hpp"

#include <kdr.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using kdrtest::SimBoard;

constexpr const char* kInputs =
    "ea 0 = 5\nea 1 = 15\nea 2 = 25\nea 3 = 35\nea 4 = 45\nea 5 = 55\nea 6 = 65\nea 7 = 75\n";

// Each thread drives its own two outputs and reads its own input: a reply
// that went to the wrong thread shows as a wrong value.
TEST(Threads, EightThreadsOnOneBoard) {
  SimBoard sim(kInputs);
  ASSERT_TRUE(sim.ok());
  kdr_board* board;
  ASSERT_EQ(kdr_open(&board, sim.launcher()), KDR_OK) << kdr_last_report(nullptr);
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int thread = 0; thread < 8; ++thread) {
    threads.emplace_back([board, thread, &wrong] {
      for (int round = 0; round < 40; ++round) {
        int state = round & 1, on = -1, value = -1;
        double volts = -1;
        if (kdr_write_digital(board, 2 * thread, state) != KDR_OK ||
            kdr_digital_output(board, 2 * thread, &on) != KDR_OK || on != state ||
            kdr_read_analog_raw(board, thread, &value) != KDR_OK || value != 10 * thread + 5 ||
            kdr_read_analog(board, thread, &volts) != KDR_OK ||
            volts != static_cast<int>((10 * thread + 5) / 255.0 * 2.46 * 1e5 + 0.5) / 1e5)
          ++wrong[thread];
        // The report of a failure belongs to the thread that made the call.
        if (kdr_read_digital(board, 100 + thread, &on) != KDR_EINVAL ||
            std::string(kdr_last_report(board)).find("not " + std::to_string(100 + thread)) ==
                std::string::npos)
          ++wrong[thread];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int thread = 0; thread < 8; ++thread) EXPECT_EQ(wrong[thread], 0) << "thread " << thread;
  kdr_close(board);
}

// Four processes, each with its board, on one live board.
TEST(Processes, FourProcessesOnOneLiveBoard) {
  SimBoard sim(kInputs);
  ASSERT_TRUE(sim.ok());
  std::vector<pid_t> workers;
  for (int worker = 0; worker < 4; ++worker) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto launcher = sim.launcher_with(kInputs, "worker" + std::to_string(worker));
      auto words = kdrtest::words(launcher);
      kdr_board* board;
      if (kdr_open(&board, words.data()) != KDR_OK) _exit(2);
      int wrong = 0;
      for (int round = 0; round < 30; ++round) {
        for (int output = 4 * worker; output < 4 * worker + 4; ++output) {
          int state = (round + output) & 1, on = -1;
          if (kdr_write_digital(board, output, state) != KDR_OK ||
              kdr_digital_output(board, output, &on) != KDR_OK || on != state)
            ++wrong;
        }
        int value = -1;
        if (kdr_read_analog_raw(board, 2 * worker, &value) != KDR_OK || value != 20 * worker + 5)
          ++wrong;
      }
      kdr_close(board);
      _exit(wrong == 0 ? 0 : 1);
    }
    workers.push_back(pid);
  }
  for (pid_t pid : workers) {
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker status " << status;
  }
  // The last round left each output at (29 + output) & 1.
  for (int output = 0; output < 16; ++output)
    EXPECT_EQ(sim.value("SB" + std::to_string(output)), (29 + output) & 1) << output;
}

TEST(Processes, AForkedChildGetsASessionOfItsOwn) {
  SimBoard sim(kInputs);
  ASSERT_TRUE(sim.ok());
  kdr_board* board;
  ASSERT_EQ(kdr_open(&board, sim.launcher()), KDR_OK) << kdr_last_report(nullptr);
  int value;
  ASSERT_EQ(kdr_read_analog_raw(board, 1, &value), KDR_OK);
  std::set<int> parent_sessions = kdrtest::children();
  ASSERT_EQ(parent_sessions.size(), 1u);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int ok = kdr_write_digital(board, 3, 1) == KDR_OK &&
             kdr_read_analog_raw(board, 2, &value) == KDR_OK && value == 25;
    std::set<int> own = kdrtest::children();
    ok = ok && own.size() == 1 && own.count(*parent_sessions.begin()) == 0;
    kdr_close(board);
    ok = ok && kdrtest::children().empty();
    _exit(ok ? 0 : 1);
  }
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  // The parent's session was neither ended nor disturbed by the child's.
  EXPECT_EQ(kdrtest::children(), parent_sessions);
  EXPECT_EQ(kdr_read_analog_raw(board, 3, &value), KDR_OK) << kdr_last_report(board);
  EXPECT_EQ(value, 35);
  EXPECT_EQ(sim.value("SB3"), 1);
  kdr_close(board);
}

// The test keeps SIGPIPE at its default: a write to a session that has
// closed its input would kill it.
TEST(Processes, ASessionThatStopsReadingGivesNoSigpipe) {
  struct sigaction current;
  sigaction(SIGPIPE, nullptr, &current);
  ASSERT_EQ(current.sa_handler, SIG_DFL);
  sigset_t blocked;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  ASSERT_FALSE(sigismember(&blocked, SIGPIPE));
  // A stand-in session that closes its input and output, then lingers.
  const char* launcher[] = {"sh", "-c", "exec 0<&- 1>&-; sleep 1", "sh", nullptr};
  kdr_board* board;
  ASSERT_EQ(kdr_open(&board, launcher), KDR_OK) << kdr_last_report(nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int on;
  EXPECT_EQ(kdr_read_digital(board, 0, &on), KDR_EENDED);
  EXPECT_NE(std::string(kdr_last_report(board)).find("ended with status 0"), std::string::npos)
      << kdr_last_report(board);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  kdr_close(board);
  EXPECT_TRUE(kdrtest::children().empty());
}

TEST(Processes, AThousandOpensLeaveNoDescriptorAndNoZombie) {
  std::set<int> before = kdrtest::descriptors();
  char title[KDR_TEXT_MAX];
  for (int round = 0; round < 1000; ++round) {
    kdr_board* board;
    ASSERT_EQ(kdr_open(&board, nullptr), KDR_OK) << kdr_last_report(nullptr);
    // The title needs no port: safe on a machine with a real board too.
    if (round % 100 == 0) {
      ASSERT_EQ(kdr_title(board, title, sizeof title), KDR_OK);
    }
    kdr_close(board);
  }
  EXPECT_EQ(kdrtest::descriptors(), before);
  EXPECT_TRUE(kdrtest::children().empty());
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The caller's other children inherit none of the library's descriptors.
TEST(Processes, NoDescriptorReachesTheCallersChildren) {
  auto listing = [] {
    std::string text;
    FILE* child = popen("ls /proc/self/fd", "r");
    char line[64];
    while (child != nullptr && fgets(line, sizeof line, child) != nullptr) text += line;
    if (child != nullptr) pclose(child);
    return text;
  };
  std::string without = listing();
  SimBoard sim("eb 0 = on\n");
  ASSERT_TRUE(sim.ok());
  kdr_board* board;
  ASSERT_EQ(kdr_open(&board, sim.launcher()), KDR_OK) << kdr_last_report(nullptr);
  kdr_sampling* run;
  ASSERT_EQ(kdr_sample_open(&run, board, "eb0", 20, 0), KDR_OK) << kdr_last_report(board);
  kdr_record record;
  ASSERT_EQ(kdr_sample_next(run, &record), KDR_OK) << kdr_last_report(board);
  EXPECT_GT(kdrtest::descriptors().size(), 3u);
  EXPECT_EQ(listing(), without);
  kdr_sample_close(run);
  kdr_close(board);
}

}  // namespace
