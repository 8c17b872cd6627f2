// Common ground of the black-box tests: a scratch folder per test holding links to
// both programs, so that kdriof's result file lies in the test's own folder and
// tests can run in parallel.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/runner.h"

namespace kdrtest {

enum class Program { kKdrio, kKdriof };

inline const char* NameOf(Program p) { return p == Program::kKdrio ? "kdrio" : "kdriof"; }
inline const Program kBothPrograms[] = {Program::kKdrio, Program::kKdriof};

// The description text of the driver, in ISO-8859-1.
inline const std::string kDetail = "pilote ex\xE9" "cutable pour KDR, R. Quertanne, 20-08-2005";

class BlackBox : public ::testing::Test {
 public:
  BlackBox() : bin_(tmp_ / "bin") {
    MakeDirs(bin_);
    MakeSymlink(KdrioPath(), bin_ + "/kdrio");
    MakeSymlink(KdriofPath(), bin_ + "/kdriof");
  }

  // The program started by its path in the scratch folder, C locale, cwd = folder,
  // on an empty simulated board: a port access that should not happen shows in the
  // trace and never reaches a real board.
  RunOptions Command(Program p, const std::vector<std::string>& args) const {
    RunOptions o;
    o.board = "";
    o.argv = {bin_ + "/" + NameOf(p)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {"PATH=/usr/bin:/bin"};
    o.cwd = tmp_.path();
    return o;
  }

  RunResult RunCommand(Program p, const std::vector<std::string>& args) const {
    return RunProgram(Command(p, args));
  }

  std::string ResultFile() const { return bin_ + "/fdll32.txt"; }

  // What the caller reads back: kdrio's standard output, or kdriof's result file
  // (nullopt when it does not exist), after checking that kdriof printed nothing.
  std::optional<std::string> Answer(Program p, const RunResult& r) const {
    if (p == Program::kKdrio) return r.out;
    EXPECT_TRUE(BytesAre(r.out, "")) << "kdriof's standard output";
    return ReadFile(ResultFile());
  }

  TempDir tmp_;
  std::string bin_;
};

// A caller of its own: a folder of links to both programs, so that its kdriof
// writes a result file of its own, for tests that run several callers at once.
struct CallerFolder {
  TempDir dir;
  std::string bin = dir / "bin";
  CallerFolder() {
    MakeDirs(bin);
    MakeSymlink(KdrioPath(), bin + "/kdrio");
    MakeSymlink(KdriofPath(), bin + "/kdriof");
  }
  std::string ResultFile() const { return bin + "/fdll32.txt"; }
};

// Why a locale "<language>_<territory>.<charmap>" cannot be built here, or empty
// when localedef and its sources are present.
inline std::string LocaleSourcesMissing(const std::string& name) {
  const std::string language = name.substr(0, name.find('.'));
  const std::string charmap = name.substr(name.find('.') + 1);
  if (access("/usr/bin/localedef", X_OK) != 0) return "localedef is not installed";
  if (access(("/usr/share/i18n/locales/" + language).c_str(), R_OK) != 0)
    return "the locale source " + language + " is not installed";
  const std::string maps = "/usr/share/i18n/charmaps/" + charmap;
  if (access(maps.c_str(), R_OK) != 0 && access((maps + ".gz").c_str(), R_OK) != 0)
    return "the character map " + charmap + " is not installed";
  return "";
}

// Adds the environment entries that select a locale built for the test.
inline void UseLocale(RunOptions* o, const std::string& name) {
  if (name == "C" || name == "C.utf8" || name == "POSIX") {
    o->env.push_back("LC_ALL=" + name);
    return;
  }
  const std::string folder = LocaleFolder(name);
  o->env.push_back("LOCPATH=" + folder);
  o->env.push_back("LC_ALL=" + name);
}

// A pid of a child of this test process that is stopped, with this command name;
// 0 when none is seen within 10 s.
inline pid_t FindStoppedChild(const std::string& name) {
  const std::string parent = "PPid:\t" + std::to_string(getpid()) + "\n";
  for (int tries = 0; tries < 1000; ++tries) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string id = entry.path().filename();
      if (id.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::optional<std::string> status = ReadFile("/proc/" + id + "/status");
      if (status && status->find("Name:\t" + name + "\n") != std::string::npos &&
          status->find(parent) != std::string::npos && status->find("State:\tT") != std::string::npos)
        return std::stoi(id);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

}  // namespace kdrtest
