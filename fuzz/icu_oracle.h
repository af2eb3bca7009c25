#pragma once

// ICU as an independent oracle for the console's text operations: UTF-8
// repair, general category Z, and extended grapheme clusters.

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace zorbel::fuzz {

inline void failIf(bool failed, const char* what) {
  if (failed) {
    std::fprintf(stderr, "mismatch with ICU: %s\n", what);
    std::abort();
  }
}

inline std::u16string toUtf16(std::string_view utf8) {
  UErrorCode error = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr,
                       &error);
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  error = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), length, &length, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD,
                       nullptr, &error);
  failIf(U_FAILURE(error), "u_strFromUTF8WithSub failed");
  return out;
}

// ICU's repair of ill-formed UTF-8: every ill-formed stretch as U+FFFD.
inline std::string repairedByIcu(std::string_view bytes) {
  const std::u16string utf16 = toUtf16(bytes);
  UErrorCode error = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8(nullptr, 0, &length, reinterpret_cast<const UChar*>(utf16.data()),
              static_cast<int32_t>(utf16.size()), &error);
  std::string out(static_cast<std::size_t>(length), '\0');
  error = U_ZERO_ERROR;
  u_strToUTF8(out.data(), length, &length, reinterpret_cast<const UChar*>(utf16.data()),
              static_cast<int32_t>(utf16.size()), &error);
  failIf(U_FAILURE(error), "u_strToUTF8 failed");
  return out;
}

inline bool isWhitespaceOrNewlineByIcu(UChar32 c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  const int8_t type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// The well-formed text less category Z, U+0009..U+000D and U+0085 at both ends.
inline std::string trimmedByIcu(std::string_view text) {
  int32_t start = 0;
  const auto size = static_cast<int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  while (start < size) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, size, c);
    if (!isWhitespaceOrNewlineByIcu(c)) break;
    start = next;
  }
  int32_t end = size;
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, 0, previous, c);
    if (!isWhitespaceOrNewlineByIcu(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

// The number of extended grapheme clusters, by ICU's character break iterator.
inline int64_t characterCountByIcu(std::string_view text) {
  static std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode error = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), error));
    failIf(U_FAILURE(error), "no character break iterator");
    return made;
  }();
  const std::u16string utf16 = toUtf16(text);
  icu::UnicodeString string(reinterpret_cast<const UChar*>(utf16.data()), static_cast<int32_t>(utf16.size()));
  iterator->setText(string);
  int64_t count = 0;
  for (int32_t at = iterator->next(); at != icu::BreakIterator::DONE; at = iterator->next()) ++count;
  return count;
}

}  // namespace zorbel::fuzz
