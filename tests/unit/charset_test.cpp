// The report texts reach the caller in the locale's character set. For UTF-8 and
// ASCII the drivers convert without iconv; that must give exactly what iconv gives.
#include <gtest/gtest.h>

#include <string>

#include "failure/charset.h"

namespace {

// Every fixed text of the reports that holds a character outside ASCII, and a few
// of the plain ones.
const char* const kTexts[] = {
    "Accès au fichier refusé",
    "Lecture au-delà de la fin de fichier",
    "Saisie numérique incorrecte",
    "Débordement en virgule flottante",
    "Opération en virgule flottante incorrecte",
    "Division par zéro en virgule flottante",
    "Frappe de Contrôle-C",
    "Frappes de la touche de sortie",
    "Fichier introuvable",
    "Erreur E/S ",
    "",
};

std::string Known(const char* text, kdr::CharacterSet set) {
  char out[128];
  return std::string(out, kdr::ConvertKnown(text, set, out, sizeof out));
}

std::string ThroughIconv(const char* text, const char* codeset) {
  char out[128];
  return std::string(out, kdr::ConvertWithIconv(text, codeset, out, sizeof out));
}

TEST(Charset, DirectConversionGivesWhatIconvGives) {
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Known(text, kdr::CharacterSet::Utf8), ThroughIconv(text, "UTF-8"));
    EXPECT_EQ(Known(text, kdr::CharacterSet::Ascii), ThroughIconv(text, "ANSI_X3.4-1968"));
  }
}

TEST(Charset, EachMissingCharacterBecomesOneQuestionMark) {
  EXPECT_EQ(Known("Accès au fichier refusé", kdr::CharacterSet::Ascii), "Acc?s au fichier refus?");
  EXPECT_EQ(ThroughIconv("Frappe de Contrôle-C", "ISO-8859-1"), "Frappe de Contr\xF4le-C");
  EXPECT_EQ(ThroughIconv("Débordement", "ISO-8859-1"), "D\xE9" "bordement");
  // No transliteration: the letter is not replaced by its base letter.
  EXPECT_EQ(ThroughIconv("zéro", "ANSI_X3.4-1968"), "z?ro");
  // A codeset that iconv does not know falls back to the ASCII conversion.
  EXPECT_EQ(ThroughIconv("zéro", "NO-SUCH-CODESET"), "z?ro");
}

TEST(Charset, OnlyUtf8AndAsciiAreConvertedDirectly) {
  EXPECT_EQ(kdr::ClassifyCodeset("UTF-8"), kdr::CharacterSet::Utf8);
  EXPECT_EQ(kdr::ClassifyCodeset("ANSI_X3.4-1968"), kdr::CharacterSet::Ascii);
  EXPECT_EQ(kdr::ClassifyCodeset("ISO-8859-1"), kdr::CharacterSet::Other);
  EXPECT_EQ(kdr::ClassifyCodeset("ISO-8859-15"), kdr::CharacterSet::Other);
}

TEST(Charset, TheOutputIsCutAtItsCapacity) {
  char out[5];
  EXPECT_EQ(kdr::ConvertKnown("Débordement", kdr::CharacterSet::Utf8, out, sizeof out), 5u);
  EXPECT_EQ(kdr::ConvertWithIconv("Débordement", "ISO-8859-1", out, sizeof out), 5u);
  EXPECT_EQ(std::string(out, 5), "D\xE9" "bor");
}

}  // namespace
