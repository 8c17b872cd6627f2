// Many runs at once: eight loops, each a thread of the test that starts its own
// runs of kdrio and kdriof one after the other, with a random mix of board commands,
// each on a board of its own. Every run's answer and every access it made are
// checked exactly, and kdriof's result file, one folder per loop, holds after each
// run exactly the line of that run: runs never see each other.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "blackbox/board_cases.h"
#include "blackbox/random_seed.h"

namespace kdrtest {
namespace {

constexpr int kLoops = 8;
// A run of the drivers built with the address sanitizer costs about six times as
// much; there the loops are shortened so that the test stays within a minute on
// two cores.
#ifdef __SANITIZE_ADDRESS__
constexpr int kRunsPerLoop = 250;
#else
constexpr int kRunsPerLoop = 500;
#endif

struct PlannedRun {
  Program program;
  std::vector<std::string> args;
  std::string board;
  Trace trace;
  std::string line;  // the answer, without its line feed
};

// Draws one run: a program, a command (under its own name or its twin's), numbers
// and board bytes, with the accesses and the answer that follow from them.
PlannedRun Plan(std::mt19937* rng) {
  auto pick = [rng](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(*rng); };
  const unsigned kSelectCodes[4] = {0x04, 0x08, 0x01, 0x02};
  PlannedRun run;
  run.program = pick(2) == 0 ? Program::kKdrio : Program::kKdriof;
  const std::string twin = pick(2) == 0 ? "" : "std";
  switch (pick(8)) {
    case 0: {  // raw analog input: the second read is the answer
      const unsigned input = pick(8), discarded = pick(256), answer = pick(256);
      const unsigned select = input < 4 ? 0x300 : 0x310;
      run.args = {twin + "ea", std::to_string(input)};
      run.board = "read " + PortText(select + 1) + " = " + ByteText(discarded) + " " +
                  ByteText(answer) + "\n";
      run.trace = AnalogReading(select, kSelectCodes[input % 4], discarded, answer);
      run.line = std::to_string(answer);
      break;
    }
    case 1: {  // analog input in volts: raw / 255 x 2.46
      const struct {
        unsigned raw;
        const char* volts;
      } readings[] = {{0, "   0.00000"},   {51, "   0.49200"},  {102, "   0.98400"},
                      {128, "   1.23482"}, {153, "   1.47600"}, {204, "   1.96800"},
                      {255, "   2.46000"}};
      const auto& reading = readings[pick(7)];
      const unsigned input = pick(8), discarded = pick(256);
      const unsigned select = input < 4 ? 0x300 : 0x310;
      run.args = {twin + "ead", std::to_string(input)};
      run.board = "read " + PortText(select + 1) + " = " + ByteText(discarded) + " " +
                  ByteText(reading.raw) + "\n";
      run.trace = AnalogReading(select, kSelectCodes[input % 4], discarded, reading.raw);
      run.line = reading.volts;
      break;
    }
    case 2: {  // raw analog output
      const unsigned output = pick(2), value = pick(256);
      run.args = {twin + "sa", std::to_string(output), std::to_string(value)};
      run.trace = WriteAccess(output == 0 ? 0x302 : 0x312, value);
      run.line = std::to_string(value);
      break;
    }
    case 3: {  // analog output in volts: the nearest raw byte, the volts answered
      const struct {
        const char* volts;
        unsigned raw;
        const char* answer;
      } settings[] = {{"0", 0, "   0.00000"},     {"1", 28, "   1.00000"},
                      {"1.5", 42, "   1.50000"},  {"4.5", 128, "   4.50000"},
                      {"5", 142, "   5.00000"},   {"7.5", 212, "   7.50000"},
                      {"8.9", 252, "   8.90000"}, {"9", 255, "   9.00000"}};
      const auto& setting = settings[pick(8)];
      const unsigned output = pick(2);
      run.args = {twin + "sad", std::to_string(output), setting.volts};
      run.trace = WriteAccess(output == 0 ? 0x302 : 0x312, setting.raw);
      run.line = setting.answer;
      break;
    }
    case 4: {  // digital input: one bit of its block's input port
      const unsigned input = pick(16), byte = pick(256);
      const unsigned port = input < 8 ? 0x304 : 0x314;
      run.args = {twin + "eb", std::to_string(input)};
      run.board = "port " + PortText(port) + " = " + ByteText(byte) + "\n";
      run.trace = ReadAccess(port, byte);
      run.line = std::to_string((byte >> (input % 8)) & 1);
      break;
    }
    case 5: {  // digital output: read, change one bit (or none), write back
      const int actions[] = {0, 1, 2, 5};
      const unsigned output = pick(16), byte = pick(256);
      const int action = actions[pick(4)];
      const unsigned port = output < 8 ? 0x303 : 0x313, mask = 1u << (output % 8);
      const unsigned written = action == 1 ? (byte | mask) : action == 0 ? (byte & ~mask) : byte;
      run.args = {twin + "sb", std::to_string(output), std::to_string(action)};
      run.board = "port " + PortText(port) + " = " + ByteText(byte) + "\n";
      run.trace = DigitalChange(port, byte, written);
      run.line = std::to_string(action == 2 ? ((byte & mask) != 0 ? 1 : 0) : action);
      break;
    }
    case 6: {  // an analog input the board does not have: the pause, no access
      const unsigned input = 8 + pick(248);
      run.args = {twin + "ea", std::to_string(input)};
      run.trace = {kPause};
      run.line = "-777";
      break;
    }
    default: {  // a name: no port at all; output 16 has none, an empty line
      const unsigned output = pick(17);
      run.args = {twin + "nsb", std::to_string(output)};
      run.line = output < 16 ? "SB" + std::to_string(output) : "";
      break;
    }
  }
  return run;
}

// One loop; stops at its first failed run, or when another loop has failed.
void RunLoop(int loop, unsigned seed, const CallerFolder& folder, std::atomic<bool>* failed) {
  std::mt19937 rng(seed + static_cast<unsigned>(loop));
  const std::string result_file = folder.ResultFile();
  for (int i = 0; i < kRunsPerLoop && !failed->load(); ++i) {
    const PlannedRun run = Plan(&rng);
    SCOPED_TRACE("loop " + std::to_string(loop) + ", run " + std::to_string(i + 1) + ": " +
                 NameOf(run.program) + " " + Shown(run.args) + " on the board \"" +
                 Escape(run.board) + "\"");
    RunOptions o;
    o.argv = {folder.bin + "/" + NameOf(run.program)};
    o.argv.insert(o.argv.end(), run.args.begin(), run.args.end());
    o.env = {"PATH=/usr/bin:/bin"};
    o.cwd = folder.dir.path();
    o.board = run.board;
    o.probe_once = true;
    if (run.program == Program::kKdriof) WriteFile(result_file, "not written by this run\n");
    const RunResult r = RunProgram(o);

    bool ok = true;
    auto check = [&ok](const ::testing::AssertionResult& a, const char* what) {
      EXPECT_TRUE(a) << what;
      ok = ok && a;
    };
    check(ExitedWith(r, 0), "status");
    check(BytesAre(r.err, ""), "stderr");
    check(BytesAre(Lines(r.trace), Lines(Held(run.trace))), "trace");
    if (run.program == Program::kKdrio) {
      check(BytesAre(r.out, run.line + "\n"), "stdout");
    } else {
      check(BytesAre(r.out, ""), "stdout");
      check(FileHolds(result_file, run.line + "\n"), "result file");
    }
    if (!ok) failed->store(true);
  }
}

TEST(Concurrency, EightLoopsOfRunsNeverDisturbEachOther) {
  const unsigned seed = TestSeed("Concurrency");
  std::vector<CallerFolder> folders(kLoops);
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> loops;
  for (int loop = 0; loop < kLoops; ++loop)
    loops.emplace_back(RunLoop, loop, seed, std::cref(folders[static_cast<size_t>(loop)]), &failed);
  for (std::thread& t : loops) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("Concurrency: %d loops x %d runs in %.1f s\n", kLoops, kRunsPerLoop, seconds);
  EXPECT_FALSE(failed.load());
}

}  // namespace
}  // namespace kdrtest
