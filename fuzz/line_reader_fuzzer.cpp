// The line reader on arbitrary input: absent only for no input, the first
// line less one LF or CR LF, repaired as ICU repairs it, and nothing after
// its line feed consumed. Then the same input in pieces of a size drawn
// from it, under byte and character limits drawn from it: refused exactly
// when ICU finds the line over a limit, and, when no line feed was in
// reach, never before what was read proves it.

#include <sys/mman.h>
#include <unistd.h>

#include "console.h"
#include "icu_oracle.h"
#include "line_reader.h"
#include "piecewise_source.h"

namespace {

using zorbel::fuzz::failIf;
using zorbel::test_support::PiecewiseSource;

// The line as text, for a line whose bytes are line (terminator included).
std::string_view withoutTerminator(std::string_view line) {
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t feed = input.find('\n');
  const std::string_view firstLine = input.substr(0, feed == std::string_view::npos ? size : feed + 1);
  const std::string expected = zorbel::fuzz::repairedByIcu(withoutTerminator(firstLine));

  // From a file, without limits that matter.
  const int fd = memfd_create("line", MFD_CLOEXEC);
  failIf(fd < 0, "memfd_create");
  failIf(write(fd, data, size) != static_cast<ssize_t>(size), "write");
  lseek(fd, 0, SEEK_SET);
  const zorbel::SecretLine line = zorbel::readSecretLine(fd, zorbel::LineLimit{});
  const off_t offset = lseek(fd, 0, SEEK_CUR);
  close(fd);
  failIf((line.outcome == zorbel::LineOutcome::absent) != (size == 0), "absent line");
  if (size == 0) return 0;
  failIf(line.outcome != zorbel::LineOutcome::line, "line refused");
  failIf(line.text.view() != expected, "line");
  failIf(static_cast<std::size_t>(offset) != firstLine.size(), "consumed past the line");

  // In pieces, under limits.
  const std::size_t piece = 1 + size % 7;
  const zorbel::LineLimit limit{(size * 7) % 23, static_cast<std::int64_t>(size % 9)};
  PiecewiseSource source(input, piece);
  const zorbel::SecretLine limited = zorbel::readLineFrom(source, limit);
  const bool over = expected.size() > limit.maximumBytes ||
                    zorbel::fuzz::characterCountByIcu(expected) > *limit.maximumCharacters;
  failIf(limited.outcome != (over ? zorbel::LineOutcome::tooLong : zorbel::LineOutcome::line), "limit");
  if (!over) {
    failIf(limited.text.view() != expected, "limited line");
    failIf(source.taken() != firstLine.size(), "limited line consumed");
    return 0;
  }
  const std::string_view read = input.substr(0, source.taken());
  failIf(read.size() > firstLine.size(), "consumed past the line");
  // Stopped before the whole line: what was read must prove it too long.
  if (read.size() < firstLine.size() && read.size() != limit.maximumBytes + 2) {
    std::string_view known = read;
    if (known.ends_with('\r')) known.remove_suffix(1);  // may still end the line
    failIf(zorbel::fuzz::characterCountByIcu(zorbel::fuzz::repairedByIcu(known)) <= *limit.maximumCharacters,
           "refused before the line was known to be too long");
  }
  return 0;
}
