// The tests' simulated board and the processes of the test itself.
#ifndef KDR_TESTS_FIXTURE_HPP
#define KDR_TESTS_FIXTURE_HPP

#include "sim_board.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace kdrtest {

// The programs of this build, unless the environment names others.
inline const bool programs_named = [] {
  setenv("KDR_PROGRAM", LIBKDR_TEST_KDR, 0);
  setenv("KDRSIM", LIBKDR_TEST_KDRSIM, 0);
  return true;
}();

// A live simulated board, removed at the end.
class SimBoard {
 public:
  explicit SimBoard(const std::string& lines = "") {
    ok_ = sim_make(&sim_, lines.c_str()) == 0;
  }
  ~SimBoard() { sim_remove(&sim_); }
  SimBoard(const SimBoard&) = delete;
  SimBoard& operator=(const SimBoard&) = delete;

  bool ok() const { return ok_; }
  const char* const* launcher() const { return sim_.launcher; }
  std::vector<std::string> launcher_strings() const {
    std::vector<std::string> words;
    for (const char* const* word = sim_.launcher; *word != nullptr; ++word) words.push_back(*word);
    return words;
  }
  // A launcher on the same live board with another board file (its read,
  // fail and hold lines apply to its runs alone).
  std::vector<std::string> launcher_with(const std::string& lines, const std::string& name) const {
    std::string file = std::string(sim_.directory) + "/" + name;
    std::ofstream(file) << lines;
    return {sim_kdrsim(), "--board", file, "--state", sim_.state_file, "--trace",
            sim_.trace_file, "--tag", name, "--"};
  }
  int value(const std::string& row) const {
    int value = -999;
    EXPECT_EQ(sim_show(&sim_, row.c_str(), &value, nullptr), 0) << "no row " << row;
    return value;
  }
  double volts(const std::string& row) const {
    int value;
    double volts = -1;
    EXPECT_EQ(sim_show(&sim_, row.c_str(), &value, &volts), 0) << "no row " << row;
    return volts;
  }
  std::string trace() const {
    char* text = sim_trace(&sim_);
    std::string copy = text;
    std::free(text);
    return copy;
  }
  void clear_trace() const { sim_clear_trace(&sim_); }

 private:
  sim_board sim_{};
  bool ok_ = false;
};

// Pointers to the words, NULL-terminated, as kdr_open takes them.
inline std::vector<const char*> words(const std::vector<std::string>& strings) {
  std::vector<const char*> pointers;
  for (const std::string& string : strings) pointers.push_back(string.c_str());
  pointers.push_back(nullptr);
  return pointers;
}

// The child processes of this process (its sessions), zombies included.
inline std::set<int> children() {
  std::set<int> found;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return found;
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
    int pid;
    while (list >> pid) found.insert(pid);
  }
  closedir(tasks);
  return found;
}

// The open descriptors of this process.
inline std::set<int> descriptors() {
  std::set<int> found;
  DIR* fds = opendir("/proc/self/fd");
  int own = dirfd(fds);
  while (dirent* entry = readdir(fds))
    if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own) found.insert(std::atoi(entry->d_name));
  closedir(fds);
  return found;
}

}  // namespace kdrtest

#endif
