// Sets digital output 3 from analog input 0, then samples both three times.
#include <kdr/board.hpp>
#include <cstdio>

int main() try {
  kdr::Board board;
  board.write_digital(3, board.read_analog(0) > 1.0);
  for (const kdr::Record& record : board.sample("ead0,sb3", 10, 3))
    std::printf("%llu: %.5f V, output 3 %s\n", record.seq, record.values[0],
                record.values[1] != 0 ? "on" : "off");
  return 0;
} catch (const kdr::BoardError& error) {
  std::fprintf(stderr, "kdr: %s\n", error.what());
  return 1;
}
