// The fixed texts of failure reports are held in UTF-8 and written in the character
// set of the run's locale; a character that set lacks becomes one '?'.
#pragma once

#include <cstddef>

namespace kdr {

enum class CharacterSet : unsigned char { Utf8, Ascii, Other };

// Classifies a codeset name as the C library's nl_langinfo(CODESET) gives it.
CharacterSet ClassifyCodeset(const char* codeset);

// Conversion for UTF-8 and ASCII targets, whose result is known without iconv.
// Pure code: safe in a signal handler.
size_t ConvertKnown(const char* utf8, CharacterSet set, char* out, size_t capacity);

// Conversion through iconv to any codeset the C library knows; falls back to the
// ASCII conversion when iconv cannot convert to that codeset.
size_t ConvertWithIconv(const char* utf8, const char* codeset, char* out, size_t capacity);

}  // namespace kdr
