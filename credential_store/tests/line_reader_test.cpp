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

// Without the valgrind header the macro is undefined and the answer is always false. maybe_unused
// is needed because AddressSanitizer builds compile out the only caller.
[[maybe_unused]] bool runningOnValgrind() {
#if defined(RUNNING_ON_VALGRIND)
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

// One limit case. rest is compared with what the source still holds after the reader returns,
// whatever the outcome.
struct LimitCase {
  const char* name = "";
  std::string input = "";
  LineLimit limit = {};
  LineOutcome outcome = LineOutcome::line;
  std::string line = "";  // for LineOutcome::line
  std::string rest = "";  // left for the next reader, with pieces of any size
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

class LineLimitTest : public ::testing::TestWithParam<LimitCase> {};

// Every piece size, so that every byte of the input is once at a seam.
TEST_P(LineLimitTest, RefusesAsSoonAsTheLineIsKnownToBeTooLong) {
  // Piece sizes run from 1 to one past the input's length, so the largest size hands out the whole
  // input at once. Every size must give the same outcome, line and rest.
  const LimitCase& c = GetParam();
  for (std::size_t piece = 1; piece <= c.input.size() + 1; ++piece) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    PiecewiseSource source(c.input, piece);
    const SecretLine line = readLineFrom(source, c.limit);
    EXPECT_EQ(line.outcome, c.outcome);
    if (c.outcome == LineOutcome::line) {
      EXPECT_EQ(line.text.view(), c.line);
    }
    // rest is checked on refused lines too, because a reader that knows the line is too long must
    // not have taken bytes beyond the point where it stopped.
    EXPECT_EQ(source.rest(), c.rest);
  }
}

// bytes sets only a byte maximum. characters keeps the byte maximum at largestSecretBytes and adds
// a character count on top.
constexpr LineLimit bytes(std::size_t maximum) { return LineLimit{maximum, std::nullopt}; }
LineLimit characters(std::int64_t maximum) { return LineLimit{largestSecretBytes, maximum}; }

INSTANTIATE_TEST_SUITE_P(Limits, LineLimitTest,
                         ::testing::Values(LimitCase{.name = "BytesAtTheLimit",
                                                     .input = "abcde\nnext",
                                                     .limit = bytes(5),
                                                     .outcome = LineOutcome::line,
                                                     .line = "abcde",
                                                     .rest = "next"},
                                           LimitCase{.name = "TerminatorNotCounted",
                                                     .input = "abcde\r\nnext",
                                                     .limit = bytes(5),
                                                     .outcome = LineOutcome::line,
                                                     .line = "abcde",
                                                     .rest = "next"},
                                           LimitCase{.name = "LoneCarriageReturnCounted",
                                                     .input = "abcd\r",
                                                     .limit = bytes(4),
                                                     .outcome = LineOutcome::tooLong},
                                           LimitCase{.name = "BytesOverTheLimitWithItsFeed",
                                                     .input = "abcdef\nnext",
                                                     .limit = bytes(5),
                                                     .outcome = LineOutcome::tooLong,
                                                     .rest = "next"},
                                           // Without a line feed in reach, reading stops at the limit, its
                                           // carriage return and its feed: nothing more is consumed.
                                           LimitCase{.name = "BytesOverTheLimitStopEarly",
                                                     .input = "abcdefghijkl",
                                                     .limit = bytes(5),
                                                     .outcome = LineOutcome::tooLong,
                                                     .rest = "hijkl"},
                                           LimitCase{.name = "RepairCountsItsReplacementBytes",
                                                     .input = "ab\xFF\n",
                                                     .limit = bytes(4),
                                                     .outcome = LineOutcome::tooLong},
                                           LimitCase{.name = "RepairWithinTheLimit",
                                                     .input = "ab\xFF\n",
                                                     .limit = bytes(5),
                                                     .outcome = LineOutcome::line,
                                                     .line = "ab\xEF\xBF\xBD"},
                                           LimitCase{.name = "CharactersAtTheLimit",
                                                     .input = "e\u0301e\u0301e\u0301\nnext",
                                                     .limit = characters(3),
                                                     .outcome = LineOutcome::line,
                                                     .line = "e\u0301e\u0301e\u0301",
                                                     .rest = "next"},
                                           LimitCase{.name = "CarriageReturnOfTheTerminatorNotCounted",
                                                     .input = "abc\r\nnext",
                                                     .limit = characters(3),
                                                     .outcome = LineOutcome::line,
                                                     .line = "abc",
                                                     .rest = "next"},
                                           LimitCase{.name = "CarriageReturnAtTheEndCounted",
                                                     .input = "abc\r",
                                                     .limit = characters(3),
                                                     .outcome = LineOutcome::tooLong},
                                           LimitCase{.name = "MarkArrivingLaterJoinsItsLetter",
                                                     .input = "abc\u0301\u0301\n",
                                                     .limit = characters(3),
                                                     .outcome = LineOutcome::line,
                                                     .line = "abc\u0301\u0301"},
                                           LimitCase{.name = "FlagSplitAcrossPiecesIsOne",
                                                     .input = "\U0001F1E9\U0001F1EA\n",
                                                     .limit = characters(1),
                                                     .outcome = LineOutcome::line,
                                                     .line = "\U0001F1E9\U0001F1EA"},
                                           LimitCase{.name = "CutShortSequenceAtTheEndIsOneCharacter",
                                                     .input = "ab\xE2\x82",
                                                     .limit = characters(3),
                                                     .outcome = LineOutcome::line,
                                                     .line = "ab\xEF\xBF\xBD"},
                                           // The fifth character proves the line too long: nothing after it
                                           // is read.
                                           LimitCase{.name = "CharactersOverTheLimitStopEarly",
                                                     .input = "abcd\u00E9fgh",
                                                     .limit = characters(4),
                                                     .outcome = LineOutcome::tooLong,
                                                     .rest = "fgh"},
                                           LimitCase{.name = "NulsAreCharacters",
                                                     .input = std::string(10, '\0'),
                                                     .limit = characters(4),
                                                     .outcome = LineOutcome::tooLong,
                                                     .rest = std::string(5, '\0')}),
                         [](const auto& param) { return std::string(param.param.name); });

// A source that asks for more memory than there is: the reader reports it
// and keeps nothing.
TEST(ReadSecretLine, MemoryThatRunsOutIsAnOutcome) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer ends the process on an allocation this size";
#else
  if (runningOnValgrind()) GTEST_SKIP() << "valgrind cannot throw std::bad_alloc";
  // lookSize claims 2^62 bytes no matter what is asked. look writes a single 'k' and take discards
  // its input, so the line never ends.
  class Boundless final : public ByteSource {
   public:
    std::size_t lookSize(std::size_t, bool) const override { return std::size_t{1} << 62; }
    std::size_t look(std::uint8_t* buffer, std::size_t) override {
      buffer[0] = 'k';
      return 1;
    }
    void take(std::uint8_t*, std::size_t) override {}
  } source;
  // The byte limit of 2^63 is above the size the source claims, so tooLong cannot decide first and
  // the outcome must be outOfMemory.
  EXPECT_EQ(readLineFrom(source, LineLimit{std::size_t{1} << 63, std::nullopt}).outcome,
            LineOutcome::outOfMemory);
#endif
}

}  // namespace
}  // namespace zorbel
