/*
 * Renders UTF-8 text in a target character set, bounded by capacity and returned as a length with
 * no NUL added: ConvertKnown works on bytes alone, while ConvertWithIconv drives iconv and takes
 * ConvertKnown's ASCII path when no converter opens.
 */
#include "failure/charset.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>

namespace kdr {

CharacterSet ClassifyCodeset(const char* codeset) {
  if (std::strcmp(codeset, "UTF-8") == 0) return CharacterSet::Utf8;
  // glibc's name for plain ASCII, reported in the C locale.
  if (std::strcmp(codeset, "ANSI_X3.4-1968") == 0) return CharacterSet::Ascii;
  return CharacterSet::Other;
}

namespace {

// Length of the UTF-8 sequence that starts with this byte (1 for a stray byte).
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

size_t ConvertKnown(const char* utf8, CharacterSet set, char* out, size_t capacity) {
  size_t length = 0;
  for (size_t i = 0; utf8[i] != '\0' && length < capacity;) {
    unsigned char byte = static_cast<unsigned char>(utf8[i]);
    if (byte < 0x80 || set == CharacterSet::Utf8) {
      out[length++] = utf8[i++];
      continue;
    }
    out[length++] = '?';
    size_t skip = SequenceLength(byte);
    // An e acute, 0xC3 0xA9, gives one '?' and skips 2 bytes; the NUL test keeps a cut-off
    // sequence from running past the end.
    for (size_t k = 0; k < skip && utf8[i] != '\0'; ++k) ++i;
  }
  return length;
}

size_t ConvertWithIconv(const char* utf8, const char* codeset, char* out, size_t capacity) {
  iconv_t converter = iconv_open(codeset, "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    return ConvertKnown(utf8, CharacterSet::Ascii, out, capacity);
  }
  char* in = const_cast<char*>(utf8);
  size_t in_left = std::strlen(utf8);
  char* next = out;
  size_t out_left = capacity;
  while (in_left > 0) {
    if (iconv(converter, &in, &in_left, &next, &out_left) != static_cast<size_t>(-1)) break;
    // EILSEQ leaves in at the offending character, so the loop can replace it and resume; a full
    // output (E2BIG) or incomplete last sequence (EINVAL) ends it, keeping what was converted.
    if (errno != EILSEQ || out_left == 0) break;
    // A character the target set cannot represent becomes one '?'.
    *next++ = '?';
    --out_left;
    size_t skip = SequenceLength(static_cast<unsigned char>(*in));
    if (skip > in_left) skip = in_left;
    in += skip;
    in_left -= skip;
  }
  iconv(converter, nullptr, nullptr, &next, &out_left);  // shift state back to initial
  iconv_close(converter);
  return static_cast<size_t>(next - out);
}

}  // namespace kdr
