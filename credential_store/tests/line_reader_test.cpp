// The line reader on sources that hand out their input in pieces: byte and
// character limits, where reading stops, and memory that runs out.

#include "line_reader.h"

#include <gtest/gtest.h>

#include "support/piecewise_source.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace zorbel {
namespace {

using test_support::PiecewiseSource;

[[maybe_unused]] bool runningOnValgrind() {
#if defined(RUNNING_ON_VALGRIND)
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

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

}  // namespace
}  // namespace zorbel
