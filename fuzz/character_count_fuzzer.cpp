// Counting characters against ICU's extended grapheme cluster breaks.

#include "icu_oracle.h"
#include "unicode_text.h"
#include "utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Input is repaired first because characterCount takes only well-formed UTF-8; both counts then
  // see the same text.
  const std::string text = zorbel::repairUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  zorbel::fuzz::failIf(zorbel::characterCount(text) != zorbel::fuzz::characterCountByIcu(text),
                       "character count");
  return 0;
}
