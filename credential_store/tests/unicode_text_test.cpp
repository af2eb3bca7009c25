// Unicode text: trimming, character counts (against Unicode's own grapheme
// break test data), suffixes compared as characters, and the text's bytes.

#include "unicode_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "utf8.h"

namespace zorbel {
namespace {

// One table row: name becomes the test's name and is all that PrintTo shows, so a failing case is
// reported by name rather than by its raw bytes.
struct TrimCase {
  const char* name;
  std::string input;
  std::string expected;
};

// GoogleTest calls this to print a parameter, so failures show only the case name, not text that
// may hold control or invisible characters.
void PrintTo(const TrimCase& c, std::ostream* out) { *out << c.name; }

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, RemovesWhitespaceAndNewlinesAtBothEnds) {
  // The text goes to trimming by value, so the SecureText built here is moved in and the trimmed
  // result is read back through view().
  SecureText text{secureBytesOf(GetParam().input)};
  EXPECT_EQ(trimWhitespaceAndNewlines(std::move(text)).view(), GetParam().expected);
}

// Trimmed: ASCII 9..13, space, U+0085 and general category Z (U+00A0, U+1680, U+2028, U+2029,
// U+202F, U+3000). Kept: format characters U+200B and U+180E and ASCII 1C..1F. Trimming works per
// code point, so a combining mark after a leading space ends up first. The last argument turns
// each name into the test's name, so names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Texts, TrimTest,
    ::testing::Values(TrimCase{"Nothing", "", ""}, TrimCase{"NothingToTrim", "sk-abc", "sk-abc"},
                      TrimCase{"AsciiAround", " \t\r\n\v\fkey \t\r\n\v\f", "key"},
                      TrimCase{"InsideKept", "  a b\tc  ", "a b\tc"},
                      TrimCase{"OnlyWhitespace", " \t\r\n\u00A0\u2028\u3000", ""},
                      TrimCase{"NoBreakSpaceLineSeparatorIdeographicSpace", "\u00A0\u2028x\u2029\u3000", "x"},
                      TrimCase{"NextLine", "\u0085x\u0085", "x"},
                      TrimCase{"OghamSpaceMark", "\u1680x\u202F", "x"},
                      TrimCase{"CombiningMarkAfterLeadingSpaceStays", " \u0301x", "\u0301x"},
                      TrimCase{"ZeroWidthSpaceIsNotWhitespace", "\u200Bx\u200B", "\u200Bx\u200B"},
                      TrimCase{"MongolianVowelSeparatorIsNotWhitespace", "\u180Ex", "\u180Ex"},
                      TrimCase{"FileSeparatorIsNotWhitespace", "\x1Cx\x1F", "\x1Cx\x1F"},
                      TrimCase{"ReplacementCharacterKept", " \uFFFD ", "\uFFFD"}),
    [](const auto& param) { return std::string(param.param.name); });

struct CountCase {
  const char* name;
  std::string text;
  std::int64_t expected;
};

void PrintTo(const CountCase& c, std::ostream* out) { *out << c.name; }

class CharacterCountTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(CharacterCountTest, CountsExtendedGraphemeClusters) {
  EXPECT_EQ(characterCount(GetParam().text), GetParam().expected);
}

// Clusters here follow the break rules: CR LF is one but LF CR is two; three regional indicators
// pair into a flag plus one left alone, giving 2; a prepend character (U+0600) joins the character
// after it; NUL counts as one.
INSTANTIATE_TEST_SUITE_P(
    Texts, CharacterCountTest,
    ::testing::Values(
        CountCase{"Empty", "", 0}, CountCase{"ThirteenAscii", "sk-0123456789", 13},
        CountCase{"CarriageReturnFeedIsOne", "a\r\nb", 3}, CountCase{"FeedCarriageReturnIsTwo", "\n\r", 2},
        CountCase{"CombiningAccent", "e\u0301", 1}, CountCase{"Flag", "\U0001F1E9\U0001F1EA", 1},
        CountCase{"ThreeRegionalIndicators", "\U0001F1E9\U0001F1EA\U0001F1EB", 2},
        CountCase{"FamilyEmoji", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},
        CountCase{"HangulSyllableJamo", "\u1100\u1161\u11A8", 1},
        CountCase{"AsciiBetweenEmoji", "\U0001F600a\U0001F600", 3},
        CountCase{"PrependJoinsFollowing", "\u0600.", 1}, CountCase{"NulCounts", std::string("a\0b", 3), 3},
        CountCase{"FourByteLetters", "\U00010348\U00010348", 2}),
    [](const auto& param) { return std::string(param.param.name); });

// Every line of Unicode's own segmentation test data gives the right count.
TEST(CharacterCount, AgreesWithUnicodeGraphemeBreakTest) {
  std::ifstream file("/usr/share/unicode/auxiliary/GraphemeBreakTest.txt");
  ASSERT_TRUE(file) << "install the unicode-data package";
  std::string line;
  int cases = 0;
  while (std::getline(file, line)) {
    // find returns npos when there is no '#', and substr then keeps the whole line.
    line = line.substr(0, line.find('#'));
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string field;
    std::string text;
    std::int64_t clusters = 0;
    bool first = true;
    // A data line alternates break marks and hex code points, starting and ending with "÷", e.g.
    // "÷ 0020 × 0308 ÷". The first "÷" is skipped and each later one counts, so that line gives 1
    // cluster. "×" marks no break and adds nothing.
    while (fields >> field) {
      if (field == "÷") {
        if (!first) ++clusters;
        first = false;
      } else if (field != "×") {
        const char32_t c = static_cast<char32_t>(std::stoul(field, nullptr, 16));
        // Encode as UTF-8; the test data holds lone surrogates, which text
        // cannot: they are read as the replacement character they become.
        std::string bytes;
        if (c < 0x80) {
          bytes = static_cast<char>(c);
        } else if (c < 0x800) {
          // Two-byte form, e.g. U+00E9: 0xC0|(0xE9>>6)=0xC3, 0x80|(0xE9&0x3F)=0xA9, giving C3 A9.
          bytes = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        } else if (c < 0x10000) {
          bytes = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                   static_cast<char>(0x80 | (c & 0x3F))};
        } else {
          bytes = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                   static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        }
        text += bytes;
      }
    }
    // A surrogate such as U+D800 encodes as ED A0 80. leadByte lets ED take only 80..9F second, so
    // the prefix stops short and the line is left out of the count.
    if (wellFormedUtf8Prefix(text) != text.size()) continue;  // surrogate cases
    ++cases;
    EXPECT_EQ(characterCount(text), clusters) << line;
  }
  // Guards against a file that opens but yields few usable lines, which would otherwise pass with
  // almost nothing checked.
  EXPECT_GT(cases, 500);  // the whole file was read
}

struct SuffixCase {
  const char* name;
  std::string text;
  bool expected;
};

void PrintTo(const SuffixCase& c, std::ostream* out) { *out << c.name; }

class EndsWithCharactersTest : public ::testing::TestWithParam<SuffixCase> {};

TEST_P(EndsWithCharactersTest, ComparesCharactersNotBytes) {
  EXPECT_EQ(endsWithCharacters(GetParam().text, ".supabase.co"), GetParam().expected);
}

// Each case ends, or nearly ends, with the suffix bytes. Only the prepend case matches bytewise
// and still fails: U+0600 joins the dot to the character before the suffix. Case is compared
// exactly, with no folding.
INSTANTIATE_TEST_SUITE_P(Hosts, EndsWithCharactersTest,
                         ::testing::Values(SuffixCase{"HostName", "abcdefgh.supabase.co", true},
                                           SuffixCase{"SuffixAlone", ".supabase.co", true},
                                           SuffixCase{"AccentedLetterBefore", "e\u0301.supabase.co", true},
                                           SuffixCase{"PrependCharacterSwallowsTheDot", "x\u0600.supabase.co",
                                                      false},
                                           SuffixCase{"CapitalSuffix", "abc.SUPABASE.CO", false},
                                           SuffixCase{"TrailingDot", "abc.supabase.co.", false},
                                           SuffixCase{"WithoutLeadingDot", "supabase.co", false},
                                           SuffixCase{"Port", "abc.supabase.co:443", false},
                                           SuffixCase{"CombiningMarkAfter", "abc.supabase.co\u0301", false}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(Utf8Bytes, KeepsEveryByte) {
  // The length 9 (1+1+3+4) keeps the embedded NUL, which the literal alone would end at.
  const std::string text = std::string("a\0\xEF\xBF\xBD\U0001F600", 9);
  const SecureBytes bytes = utf8Bytes(SecureText{secureBytesOf(text)});
  EXPECT_EQ(asText(bytes), text);
}

}  // namespace
}  // namespace zorbel
