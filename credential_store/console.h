#pragma once

// How the programs talk to their host: one line of secret text read from
// standard input, the text operations a flow applies to it, the three kinds
// of output, and the exit status.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "secure_buffer.h"

namespace zorbel {

enum class ExitStatus : int {
  success = 0,
  failure = 1,       // the keystore refused, or a result could not be delivered
  invalidInput = 2,  // the command line or the input line was rejected
  itemNotFound = 3,  // a lookup found no item
};

// Well-formed UTF-8 text that may be a secret; wiped when released.
struct SecureText {
  SecureBytes utf8;
  std::string_view view() const noexcept { return asText(utf8); }
};

// The command-line arguments as texts, the program name first. Ill-formed
// UTF-8 is repaired as the line reader repairs it.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// The most bytes a secret can have on its way to the keystore: the bus
// carries an array of at most 64 MiB, and a secret's encrypted form is at
// least one byte longer than the secret.
inline constexpr std::size_t largestSecretBytes = (std::size_t{1} << 26) - 1;

// How long a line readSecretLine accepts.
struct LineLimit {
  // Bytes of the line as text (repaired), its terminator not counted.
  std::size_t maximumBytes = largestSecretBytes;
  // Characters (extended grapheme clusters), when they are limited too.
  std::optional<std::int64_t> maximumCharacters;
};

enum class LineOutcome {
  line,         // the text holds the line
  absent,       // the input ended (or failed) before a single byte
  tooLong,      // the line is over the limit; reading stopped where that was known
  outOfMemory,  // memory ran out while the line was read; nothing is kept
};

struct SecretLine {
  LineOutcome outcome = LineOutcome::absent;
  SecureText text;  // the line, for LineOutcome::line
};

// Reads standard input up to and including the first line feed, or to its
// end, and consumes nothing after that line feed, whatever the input is.
// Ill-formed UTF-8 is repaired; one terminator (LF or CR LF) is removed. A
// line over the limit is not kept: reading stops as soon as that is known,
// and memory stays within about one and a half times the byte limit.
SecretLine readSecretLine(const LineLimit& limit);
SecretLine readSecretLine(int fileDescriptor, const LineLimit& limit);

// Counts the extended grapheme clusters of text that arrives in pieces, each
// piece whole code points of well-formed UTF-8.
class CharacterCounter {
 public:
  void add(char32_t codePoint) noexcept;
  std::int64_t count() const noexcept { return count_; }
  char32_t last() const noexcept { return previous_; }

 private:
  std::int64_t count_ = 0;
  std::int32_t state_ = 0;
  char32_t previous_ = 0;
  bool started_ = false;
};

// The text less white space and newline characters (general category Z,
// U+0009..U+000D and U+0085) at both ends, removed code point by code point.
SecureText trimWhitespaceAndNewlines(SecureText text);

// The number of extended grapheme clusters in well-formed UTF-8 text.
std::int64_t characterCount(std::string_view text) noexcept;

// Whether text ends with suffix when both are compared as characters
// (extended grapheme clusters), not bytes.
bool endsWithCharacters(std::string_view text, std::string_view suffix) noexcept;

// The text's UTF-8 encoding, with nothing added.
SecureBytes utf8Bytes(SecureText text);

// Makes a failed write to standard output an ordinary result: a closed pipe
// gives an error rather than SIGPIPE, and a standard descriptor the host left
// closed is held by /dev/null opened read-only, so that nothing this process
// opens later (the bus connection) lands on it, and writes to it still fail.
void prepareStandardStreams();

// Keeps the secrets this process will hold out of core dumps and away from
// other processes of the user: the process becomes non-dumpable (no core
// file, no ptrace attach, /proc memory closed) and its core size limit 0.
// Large blocks of memory are returned to the system as soon as they are
// released.
void protectProcessMemory();

// Writes the bytes to file descriptor 1 directly, nothing added. False when
// not every byte could be written.
bool writeStdoutBytes(std::span<const std::uint8_t> bytes);

// Writes the text and one line feed to the buffered standard output.
void printLine(std::string_view text);

// Writes the text, up to any NUL, to standard error, nothing added.
void writeStderrText(std::string_view text);

// Flushes standard output and ends the process with the status.
[[noreturn]] void exitWithStatus(ExitStatus status);

}  // namespace zorbel
