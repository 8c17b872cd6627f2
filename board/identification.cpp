#include "board/board.h"

namespace kdr {

namespace {
constexpr char kBoardName[] = "KDR";
// ISO-8859-1: the e acute is the single byte 0xE9.
constexpr char kDriverDescription[] = "pilote ex\xE9" "cutable pour KDR, R. Quertanne, 20-08-2005";
}  // namespace

const char* titre(uint32_t) { return kBoardName; }
const char* detail(uint32_t) { return kDriverDescription; }

}  // namespace kdr
