#include "learning/metaphone.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Metaphone, Codes) {
  const struct {
    std::string_view word, code;
  } cases[] = {
      // Spellings of one name share a code.
      {"cathy", "K0"},
      {"Cathie", "K0"},
      {"kathie", "K0"},
      {"Kathi", "K0"},
      {"Kathy", "K0"},
      {"Smith", "SM0"},
      {"Smyth", "SM0"},
      {"jon", "JN"},
      {"John", "JN"},
      {"sequel", "SKL"},
      // Silent first letters.
      {"knight", "NT"},
      {"gnome", "NM"},
      {"pneumonia", "NMN"},
      {"wrong", "RNK"},
      {"aerial", "ERL"},
      // Initial X and WH.
      {"xavier", "SFR"},
      {"what", "WT"},
      // Vowels count only at the start.
      {"apple", "APL"},
      {"Ocean", "OSN"},
      {"idea", "IT"},
      // C: CIA, CH, SCH, soft C, silent in SCE/SCI/SCY, CK.
      {"special", "SPXL"},
      {"church", "XRX"},
      {"school", "SKL"},
      {"cent", "SNT"},
      {"science", "SNS"},
      {"back", "BK"},
      {"accent", "AKSN"},
      // D before GE/GI/GY is J.
      {"edge", "EJ"},
      {"dog", "TK"},
      // G: silent in GH before a consonant, GN at the end, GNED; soft before E/I/Y.
      {"night", "NT"},
      {"sign", "SN"},
      {"signed", "SNT"},
      {"gem", "JM"},
      {"giraffe", "JRF"},
      {"bigger", "BJR"},
      {"go", "K"},
      // H: kept before a vowel, silent after a vowel before a consonant.
      {"hello", "HL"},
      {"ahead", "AHT"},
      {"bah", "B"},
      // MB at the end.
      {"lamb", "LM"},
      {"lambda", "LMBT"},
      // PH, Q, SH, SIO, TIA, TH, TCH, V, W, X, Y, Z.
      {"phone", "FN"},
      {"queen", "KN"},
      {"shop", "XP"},
      {"mission", "MXN"},
      {"nation", "NXN"},
      {"thin", "0N"},
      {"watch", "WX"},
      {"velvet", "FLFT"},
      {"swim", "SWM"},
      {"wow", "W"},
      {"box", "BKS"},
      {"yes", "YS"},
      {"day", "T"},
      {"zoo", "S"},
      // Doubled letters sound once.
      {"little", "LTL"},
      {"Aaron", "ARN"},
      // Only ASCII letters count; the code stops at its length.
      {"o'brien", "OBRN"},
      {"r2d2", "RT"},
      {"café", "KF"},
      {"école", "KL"},
      {"Ελλάδα", ""},
      {"42", ""},
      {"", ""},
      {"Kubernetes", "KBRN"},
      {"extraordinary", "EKST"},
  };
  for (const auto& c : cases) EXPECT_EQ(metaphone(c.word), c.code) << c.word;
}

TEST(Metaphone, LongerCodesOnRequest) {
  EXPECT_EQ(metaphone("Kubernetes", 10), "KBRNTS");
  EXPECT_EQ(metaphone("box", 2), "BK");
  EXPECT_EQ(metaphone("anything", 0), "");
}

}  // namespace
}  // namespace velmora
