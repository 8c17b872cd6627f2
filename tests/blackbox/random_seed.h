// The seed of the randomised black-box tests: fixed, so that every run of the suite
// does the same, and printed, so that a failure can be replayed; KDR_PROOF_SEED
// sets another one.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace kdrtest {

inline unsigned TestSeed(const char* test) {
  unsigned seed = 0x4b6472u;
  if (const char* text = std::getenv("KDR_PROOF_SEED"); text != nullptr && *text != '\0')
    seed = static_cast<unsigned>(std::strtoul(text, nullptr, 0));
  std::printf("%s: seed %u (KDR_PROOF_SEED=%u replays it)\n", test, seed, seed);
  std::fflush(stdout);
  return seed;
}

}  // namespace kdrtest
