#pragma once

// UTF-8 decoding with repair, and stepping through well-formed UTF-8 text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "secure_buffer.h"

namespace zorbel {

// Length of the longest prefix of bytes that is well-formed UTF-8.
std::size_t wellFormedUtf8Prefix(std::string_view bytes) noexcept;

// At bytes[index]: the length of the well-formed UTF-8 sequence there, or,
// when it is ill-formed, of the stretch that repair turns into one U+FFFD
// (>= 1). cutShort tells an ill-formed stretch that more bytes after the
// end could still complete.
struct Utf8Sequence {
  std::size_t length;
  bool wellFormed;
  bool cutShort;
};
Utf8Sequence utf8SequenceAt(std::string_view bytes, std::size_t index) noexcept;

// The size repairUtf8 would give the bytes, without repairing them.
std::size_t repairedUtf8Size(std::string_view bytes) noexcept;

// The bytes as well-formed UTF-8: each maximal ill-formed subsequence (the
// longest start of a valid sequence, or else one byte) becomes one U+FFFD; the
// well-formed bytes around it stay as they are. Well-formed input is returned
// as it came, without a copy.
SecureBytes repairUtf8(SecureBytes bytes);
std::string repairUtf8(std::string_view bytes);

// The code point that starts at text[index] of well-formed UTF-8, and its length.
struct CodePoint {
  char32_t value;
  std::size_t length;
};
CodePoint codePointAt(std::string_view text, std::size_t index) noexcept;

// The code point that ends just before text[end] of well-formed UTF-8.
CodePoint codePointBefore(std::string_view text, std::size_t end) noexcept;

}  // namespace zorbel
