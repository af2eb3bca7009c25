// readSecretLine on real descriptors: pipes, files, sockets and terminals
// each give their first line, repaired, and leave the rest of the input.

#include "console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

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

// What is left in the input: everything until its end, or, where nothing
// ends it (a terminal), until no more is there once the expected bytes have
// arrived. A terminal hands written bytes on to its reader a moment later,
// so the wait is for the bytes, not for a time; the deadline only guards
// against a hang.
std::string restOf(const Descriptor& descriptor, std::size_t expected) {
  std::string rest;
  fcntl(descriptor.rest, F_SETFL, fcntl(descriptor.rest, F_GETFL) | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(descriptor.rest, buffer, sizeof buffer);
    if (n > 0) {
      rest.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EAGAIN && rest.size() < expected && std::chrono::steady_clock::now() < deadline) {
      pollfd waiting{descriptor.rest, POLLIN, 0};
      poll(&waiting, 1, 100);
      continue;
    }
    return rest;
  }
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
    EXPECT_EQ(restOf(descriptor, later.size()), later);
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

}  // namespace
}  // namespace zorbel
