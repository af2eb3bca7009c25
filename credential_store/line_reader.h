#pragma once

// Reading the first line of an input, bounded, without consuming anything
// after it: the limits a line is held to, the outcomes of a read, and the
// sources it reads from. Bytes are looked at before they are taken where the
// input allows it (a file is sought back, a socket is peeked, a pipe is
// duplicated with tee), a terminal hands out one line per read, and anything
// else is read a byte at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "unicode_text.h"

namespace zorbel {

// The most bytes a secret can have on its way to the keystore: the bus
// carries an array of at most 64 MiB, and a secret's encrypted form is at
// least one byte longer than the secret.
inline constexpr std::size_t largestSecretBytes = (std::size_t{1} << 26) - 1;

// How long a line the reader accepts.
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

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // How many bytes the next look should ask for, when the line holds taken
  // bytes; counting tells that characters are counted as they arrive, so
  // that small looks let the reader stop early.
  virtual std::size_t lookSize(std::size_t taken, bool counting) const;

  // Copies up to size of the bytes that follow the taken ones to buffer,
  // leaving them in the input where it can. 0 at the end of the input or on
  // an error.
  virtual std::size_t look(std::uint8_t* buffer, std::size_t size) = 0;

  // Takes the first count of the bytes the last look copied to buffer; the
  // rest stay in the input for the next reader, where the input allows it.
  virtual void take(std::uint8_t* buffer, std::size_t count) = 0;
};

// The source that fits the descriptor: a seekable file, a pipe, a stream
// socket, a terminal in canonical mode, or else one byte per read.
std::unique_ptr<ByteSource> byteSourceFor(int fileDescriptor);

// Reads the source up to and including the first line feed, or to its end,
// and takes nothing after that line feed, whatever the input is. Ill-formed
// UTF-8 is repaired; one terminator (LF or CR LF) is removed. A line over the
// limit is not kept: reading stops as soon as that is known, and memory stays
// within about one and a half times the byte limit.
SecretLine readLineFrom(ByteSource& source, const LineLimit& limit);

}  // namespace zorbel
