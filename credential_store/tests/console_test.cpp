#include "console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <sstream>
#include <thread>

#include "line_reader.h"
#include "utf8.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace zorbel {
namespace {

[[maybe_unused]] bool runningOnValgrind() {
#if defined(RUNNING_ON_VALGRIND)
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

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
  SecretLine line = readSecretLine(fds[0], LineLimit{});
  close(fds[0]);
  writer.join();
  if (line.outcome == LineOutcome::absent) return std::nullopt;
  EXPECT_EQ(line.outcome, LineOutcome::line);
  return std::string(line.text.view());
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

TEST(ReadSecretLine, ClosedDescriptorIsAbsent) {
  EXPECT_EQ(readSecretLine(-1, LineLimit{}).outcome, LineOutcome::absent);
}

// Every kind of descriptor gives the first line and leaves the rest of the
// input, byte for byte, to the next reader.
struct Descriptor {
  int reader = -1;    // handed to readSecretLine
  int rest = -1;      // where the next reader reads what is left
  bool file = false;  // rest is the reader itself, read from its offset on
  std::vector<int> others;
};

Descriptor pipeHolding(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  return {fds[0], fds[0], false, {}};
}

Descriptor fileHolding(const std::string& input) {
  const int fd = memfd_create("input", MFD_CLOEXEC);
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  lseek(fd, 0, SEEK_SET);
  return {fd, fd, true, {}};
}

Descriptor socketHolding(const std::string& input) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  shutdown(fds[1], SHUT_WR);
  return {fds[0], fds[0], false, {fds[1]}};
}

// A terminal: canonical (a line per read) or raw (any bytes per read).
Descriptor terminalHolding(const std::string& input, bool canonical) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(terminal, 0);
  termios mode{};
  tcgetattr(terminal, &mode);
  if (canonical) {
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL);  // keep carriage returns as they come
  } else {
    cfmakeraw(&mode);
  }
  tcsetattr(terminal, TCSANOW, &mode);
  EXPECT_EQ(write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  tcdrain(master);
  return {terminal, terminal, false, {master}};
}

std::string restOf(const Descriptor& descriptor) {
  std::string rest;
  fcntl(descriptor.rest, F_SETFL, fcntl(descriptor.rest, F_GETFL) | O_NONBLOCK);
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(descriptor.rest, buffer, sizeof buffer);
    if (n <= 0) break;
    rest.append(buffer, static_cast<std::size_t>(n));
  }
  return rest;
}

struct DescriptorCase {
  const char* name;
  Descriptor (*open)(const std::string&);
};

void PrintTo(const DescriptorCase& c, std::ostream* out) { *out << c.name; }

class FirstLineOnlyTest : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(FirstLineOnlyTest, LeavesEverythingAfterTheLineFeed) {
  const std::string later = "second \xFF line\r\nthird\n";
  // The longest line fits a terminal, which holds at most 4095 bytes of one.
  for (const std::string& first : {std::string("gsk_short"), std::string("k\r"), std::string(4000, 'x')}) {
    SCOPED_TRACE(first.substr(0, 20));
    const Descriptor descriptor = GetParam().open(first + "\n" + later);
    const SecretLine line = readSecretLine(descriptor.reader, LineLimit{});
    ASSERT_EQ(line.outcome, LineOutcome::line);
    EXPECT_EQ(line.text.view(), first.ends_with('\r') ? first.substr(0, first.size() - 1) : first);
    if (descriptor.file) {
      EXPECT_EQ(lseek(descriptor.reader, 0, SEEK_CUR), static_cast<off_t>(first.size() + 1));
    }
    EXPECT_EQ(restOf(descriptor), later);
    close(descriptor.reader);
    for (const int other : descriptor.others) close(other);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, FirstLineOnlyTest,
    ::testing::Values(DescriptorCase{"Pipe", pipeHolding}, DescriptorCase{"File", fileHolding},
                      DescriptorCase{"Socket", socketHolding},
                      DescriptorCase{"CanonicalTerminal",
                                     [](const std::string& input) { return terminalHolding(input, true); }},
                      DescriptorCase{"RawTerminal",
                                     [](const std::string& input) { return terminalHolding(input, false); }}),
    [](const auto& param) { return std::string(param.param.name); });

// Hands out its input in pieces of a fixed size, as a pipe or a socket may,
// and keeps what was not taken.
class PiecewiseSource final : public ByteSource {
 public:
  PiecewiseSource(std::string input, std::size_t piece) : input_(std::move(input)), piece_(piece) {}
  std::size_t lookSize(std::size_t, bool) const override { return piece_; }
  std::size_t look(std::uint8_t* buffer, std::size_t size) override {
    const std::size_t count = std::min(size, input_.size() - taken_);
    std::memcpy(buffer, input_.data() + taken_, count);
    return count;
  }
  void take(std::uint8_t*, std::size_t count) override { taken_ += count; }
  std::string rest() const { return input_.substr(taken_); }

 private:
  std::string input_;
  std::size_t piece_;
  std::size_t taken_ = 0;
};

struct LimitCase {
  const char* name;
  std::string input;
  LineLimit limit;
  LineOutcome outcome;
  std::string line;  // for LineOutcome::line
  std::string rest;  // left for the next reader, with pieces of any size
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

class LineLimitTest : public ::testing::TestWithParam<LimitCase> {};

// Every piece size, so that every byte of the input is once at a seam.
TEST_P(LineLimitTest, RefusesAsSoonAsTheLineIsKnownToBeTooLong) {
  const LimitCase& c = GetParam();
  for (std::size_t piece = 1; piece <= c.input.size() + 1; ++piece) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    PiecewiseSource source(c.input, piece);
    const SecretLine line = readLineFrom(source, c.limit);
    EXPECT_EQ(line.outcome, c.outcome);
    if (c.outcome == LineOutcome::line) {
      EXPECT_EQ(line.text.view(), c.line);
    }
    EXPECT_EQ(source.rest(), c.rest);
  }
}

constexpr LineLimit bytes(std::size_t maximum) { return LineLimit{maximum, std::nullopt}; }
LineLimit characters(std::int64_t maximum) { return LineLimit{largestSecretBytes, maximum}; }

INSTANTIATE_TEST_SUITE_P(
    Limits, LineLimitTest,
    ::testing::Values(
        LimitCase{"BytesAtTheLimit", "abcde\nnext", bytes(5), LineOutcome::line, "abcde", "next"},
        LimitCase{"TerminatorNotCounted", "abcde\r\nnext", bytes(5), LineOutcome::line, "abcde", "next"},
        LimitCase{"LoneCarriageReturnCounted", "abcd\r", bytes(4), LineOutcome::tooLong, "", ""},
        LimitCase{"BytesOverTheLimitWithItsFeed", "abcdef\nnext", bytes(5), LineOutcome::tooLong, "", "next"},
        // Without a line feed in reach, reading stops at the limit, its
        // carriage return and its feed: nothing more is consumed.
        LimitCase{"BytesOverTheLimitStopEarly", "abcdefghijkl", bytes(5), LineOutcome::tooLong, "", "hijkl"},
        LimitCase{"RepairCountsItsReplacementBytes", "ab\xFF\n", bytes(4), LineOutcome::tooLong, "", ""},
        LimitCase{"RepairWithinTheLimit", "ab\xFF\n", bytes(5), LineOutcome::line, "ab\xEF\xBF\xBD", ""},
        LimitCase{"CharactersAtTheLimit", "e\u0301e\u0301e\u0301\nnext", characters(3), LineOutcome::line,
                  "e\u0301e\u0301e\u0301", "next"},
        LimitCase{"CarriageReturnOfTheTerminatorNotCounted", "abc\r\nnext", characters(3), LineOutcome::line,
                  "abc", "next"},
        LimitCase{"CarriageReturnAtTheEndCounted", "abc\r", characters(3), LineOutcome::tooLong, "", ""},
        LimitCase{"MarkArrivingLaterJoinsItsLetter", "abc\u0301\u0301\n", characters(3), LineOutcome::line,
                  "abc\u0301\u0301", ""},
        LimitCase{"FlagSplitAcrossPiecesIsOne", "\U0001F1E9\U0001F1EA\n", characters(1), LineOutcome::line,
                  "\U0001F1E9\U0001F1EA", ""},
        LimitCase{"CutShortSequenceAtTheEndIsOneCharacter", "ab\xE2\x82", characters(3), LineOutcome::line,
                  "ab\xEF\xBF\xBD", ""},
        // The fifth character proves the line too long: nothing after it
        // is read.
        LimitCase{"CharactersOverTheLimitStopEarly", "abcd\u00E9fgh", characters(4), LineOutcome::tooLong, "",
                  "fgh"},
        LimitCase{"NulsAreCharacters", std::string(10, '\0'), characters(4), LineOutcome::tooLong, "",
                  std::string(5, '\0')}),
    [](const auto& param) { return std::string(param.param.name); });

// A source that asks for more memory than there is: the reader reports it
// and keeps nothing.
TEST(ReadSecretLine, MemoryThatRunsOutIsAnOutcome) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer ends the process on an allocation this size";
#else
  if (runningOnValgrind()) GTEST_SKIP() << "valgrind cannot throw std::bad_alloc";
  class Boundless final : public ByteSource {
   public:
    std::size_t lookSize(std::size_t, bool) const override { return std::size_t{1} << 62; }
    std::size_t look(std::uint8_t* buffer, std::size_t) override {
      buffer[0] = 'k';
      return 1;
    }
    void take(std::uint8_t*, std::size_t) override {}
  } source;
  EXPECT_EQ(readLineFrom(source, LineLimit{std::size_t{1} << 63, std::nullopt}).outcome,
            LineOutcome::outOfMemory);
#endif
}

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
