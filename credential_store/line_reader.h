#pragma once

// Reading the first line of an input, bounded, without consuming anything
// after it: bytes are looked at before they are taken where the input allows
// it (a file is sought back, a socket is peeked, a pipe is duplicated with
// tee), a terminal hands out one line per read, and anything else is read a
// byte at a time.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "console.h"

namespace zorbel {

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

// Reads the first line from the source as readSecretLine does.
SecretLine readLineFrom(ByteSource& source, const LineLimit& limit);

}  // namespace zorbel
