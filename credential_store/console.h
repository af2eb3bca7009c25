#pragma once

// How the programs talk to their host: one line of secret text read from
// standard input, the text operations a flow applies to it, the three kinds
// of output, and the exit status.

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

// Reads standard input up to and including the first line feed, or to its
// end. Absent when the input ends (or fails) before a single byte. Ill-formed
// UTF-8 is repaired; one terminator (LF or CR LF) is removed.
std::optional<SecureText> readSecretLine();
std::optional<SecureText> readSecretLine(int fileDescriptor);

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
