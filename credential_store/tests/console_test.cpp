#include "console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "utf8.h"

namespace zorbel {
namespace {

// Feeds bytes to readSecretLine through a real pipe, from another thread so
// that lines longer than the pipe's buffer work too.
std::optional<std::string> readLineFrom(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    std::size_t written = 0;
    while (written < input.size()) {
      const ssize_t n = write(fds[1], input.data() + written, input.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    close(fds[1]);
  });
  std::optional<SecureText> line = readSecretLine(fds[0]);
  close(fds[0]);
  writer.join();
  if (!line) return std::nullopt;
  return std::string(line->view());
}

struct LineCase {
  const char* name;
  std::string input;
  std::optional<std::string> expected;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class ReadSecretLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReadSecretLineTest, ReadsOneRepairedLine) {
  EXPECT_EQ(readLineFrom(GetParam().input), GetParam().expected);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Lines, ReadSecretLineTest,
    ::testing::Values(
        LineCase{"NoInputIsAbsent", "", std::nullopt}, LineCase{"LoneFeedIsEmpty", "\n", ""},
        LineCase{"FeedRemoved", "abc\n", "abc"}, LineCase{"CarriageReturnFeedRemoved", "abc\r\n", "abc"},
        LineCase{"CarriageReturnAtEndOfInputStays", "abc\r", "abc\r"},
        LineCase{"OnlyOneTerminatorRemoved", "abc\r\r\n", "abc\r"},
        LineCase{"LoneCarriageReturnLineStays", "\r", "\r"},
        LineCase{"LastLineWithoutFeed", "last line", "last line"},
        LineCase{"OnlyFirstLineUsed", "one\ntwo\n", "one"}, LineCase{"SpacesKept", "  a b \t\n", "  a b \t"},
        LineCase{"NulIsOrdinary", "a\0b\n"s, "a\0b"s},
        LineCase{"ByteFFBecomesReplacement",
                 "a\xFF"
                 "b\n",
                 "a\xEF\xBF\xBD"
                 "b"},
        LineCase{"TruncatedFourByteIsOneReplacement", "x\xF0\x9F\x98\n", "x\xEF\xBF\xBD"},
        LineCase{"BadSecondByteSplits", "\xE0\x80\n", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        LineCase{"SurrogateIsThreeReplacements", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        LineCase{"OverlongIsTwoReplacements", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        LineCase{"BeyondU10FFFFIsFourReplacements", "\xF4\x90\x80\x80",
                 "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        LineCase{"WellFormedAroundRepairKept", "\xC3\xA9\x80\xF0\x9F\x98\x80\n",
                 "\xC3\xA9\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        LineCase{"TruncatedSequenceBeforeFeed", "ab\xE2\x82\n", "ab\xEF\xBF\xBD"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ReadSecretLine, ReadsALineLongerThanAnyBuffer) {
  const std::string line(3 * 1024 * 1024 + 17, 'k');
  EXPECT_EQ(readLineFrom(line + "\nnext"), line);
  EXPECT_EQ(readLineFrom(line), line);
}

TEST(ReadSecretLine, ClosedDescriptorIsAbsent) { EXPECT_EQ(readSecretLine(-1), std::nullopt); }

struct TrimCase {
  const char* name;
  std::string input;
  std::string expected;
};

void PrintTo(const TrimCase& c, std::ostream* out) { *out << c.name; }

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, RemovesWhitespaceAndNewlinesAtBothEnds) {
  SecureText text{secureBytesOf(GetParam().input)};
  EXPECT_EQ(trimWhitespaceAndNewlines(std::move(text)).view(), GetParam().expected);
}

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
    line = line.substr(0, line.find('#'));
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string field;
    std::string text;
    std::int64_t clusters = 0;
    bool first = true;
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
    if (wellFormedUtf8Prefix(text) != text.size()) continue;  // surrogate cases
    ++cases;
    EXPECT_EQ(characterCount(text), clusters) << line;
  }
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
  const std::string text = std::string("a\0\xEF\xBF\xBD\U0001F600", 9);
  const SecureBytes bytes = utf8Bytes(SecureText{secureBytesOf(text)});
  EXPECT_EQ(asText(bytes), text);
}

}  // namespace
}  // namespace zorbel
