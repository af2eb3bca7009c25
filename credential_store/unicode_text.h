#pragma once

// Text as Unicode sees it, on well-formed UTF-8: characters (extended
// grapheme clusters) counted whole or as they arrive, white space trimmed
// from both ends, suffixes compared as characters, and the wiped text that
// may hold a secret.

#include <cstdint>
#include <string_view>

#include "secure_buffer.h"

namespace zorbel {

// Well-formed UTF-8 text that may be a secret; wiped when released.
struct SecureText {
  SecureBytes utf8;
  std::string_view view() const noexcept { return asText(utf8); }
};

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

}  // namespace zorbel
