// Characters, trimming and suffixes of well-formed UTF-8 text, with
// utf8proc's grapheme breaks and general categories.

#include "unicode_text.h"

#include <cstddef>
#include <utility>

#include <utf8proc.h>

#include "utf8.h"

namespace zorbel {
namespace {

bool isWhitespaceOrNewline(char32_t c) noexcept {
  if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
  if (c == 0x85) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

}  // namespace

SecureText trimWhitespaceAndNewlines(SecureText text) {
  const std::string_view view = text.view();
  std::size_t start = 0;
  while (start < view.size()) {
    const CodePoint c = codePointAt(view, start);
    if (!isWhitespaceOrNewline(c.value)) break;
    start += c.length;
  }
  std::size_t end = view.size();
  while (end > start) {
    const CodePoint c = codePointBefore(view, end);
    if (!isWhitespaceOrNewline(c.value)) break;
    end -= c.length;
  }
  // Erasing shifts the kept bytes down in place; the freed tail stays inside
  // the buffer, which is wiped when it is released.
  text.utf8.erase(text.utf8.begin() + static_cast<std::ptrdiff_t>(end), text.utf8.end());
  text.utf8.erase(text.utf8.begin(), text.utf8.begin() + static_cast<std::ptrdiff_t>(start));
  return text;
}

void CharacterCounter::add(char32_t codePoint) noexcept {
  if (codePoint < 0x80 && previous_ < 0x80) {
    // Between two ASCII characters the only non-break is CR LF, and no
    // break rule carries state past an ASCII character.
    if (!(previous_ == U'\r' && codePoint == U'\n')) ++count_;
    state_ = 0;
  } else if (!started_ ||
             utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous_),
                                              static_cast<utf8proc_int32_t>(codePoint), &state_)) {
    ++count_;
  }
  previous_ = codePoint;
  started_ = true;
}

std::int64_t characterCount(std::string_view text) noexcept {
  CharacterCounter counter;
  std::size_t index = 0;
  const std::size_t size = text.size();
  while (index < size) {
    const auto byte = static_cast<unsigned char>(text[index]);
    if (byte < 0x80) {
      counter.add(byte);
      ++index;
      continue;
    }
    const CodePoint c = codePointAt(text, index);
    counter.add(c.value);
    index += c.length;
  }
  return counter.count();
}

bool endsWithCharacters(std::string_view text, std::string_view suffix) noexcept {
  if (!text.ends_with(suffix)) return false;
  // The bytes match; the suffix is a run of whole characters only when the
  // text breaks where it begins, which is when no character spans the seam.
  const std::string_view head = text.substr(0, text.size() - suffix.size());
  return characterCount(text) == characterCount(head) + characterCount(suffix);
}

SecureBytes utf8Bytes(SecureText text) { return std::move(text.utf8); }

}  // namespace zorbel
