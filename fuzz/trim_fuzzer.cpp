// Trimming against ICU's general categories.

#include "icu_oracle.h"
#include "unicode_text.h"
#include "utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = zorbel::repairUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const zorbel::SecureText trimmed =
      zorbel::trimWhitespaceAndNewlines(zorbel::SecureText{zorbel::secureBytesOf(text)});
  zorbel::fuzz::failIf(trimmed.view() != zorbel::fuzz::trimmedByIcu(text), "trimmed text");
  return 0;
}
