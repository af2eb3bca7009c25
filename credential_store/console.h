#pragma once

// How the programs talk to their host: one line of secret text read from
// standard input, the three kinds of output, the exit status, the command
// line and the protection of the process. The flows include only this
// header: it brings them the line reader's limits and outcomes and the text
// operations they apply to a line (unicode_text.h).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "line_reader.h"
#include "secure_buffer.h"
#include "unicode_text.h"

namespace zorbel {

enum class ExitStatus : int {
  success = 0,
  failure = 1,       // the keystore refused, or a result could not be delivered
  invalidInput = 2,  // the command line or the input line was rejected
  itemNotFound = 3,  // a lookup found no item
};

// The command-line arguments as texts, the program name first. Ill-formed
// UTF-8 is repaired as the line reader repairs it.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Reads standard input (or the descriptor) up to and including the first
// line feed, or to its end, and consumes nothing after that line feed,
// whatever the input is: readLineFrom on the source that fits it.
// Ill-formed UTF-8 is repaired; one terminator (LF or CR LF) is removed. A
// line over the limit is not kept: reading stops as soon as that is known,
// and memory stays within about one and a half times the byte limit.
SecretLine readSecretLine(const LineLimit& limit);
SecretLine readSecretLine(int fileDescriptor, const LineLimit& limit);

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
