// The UTF-8 decoder against ICU: the same repaired text, and well-formed
// input returned unchanged.

#include "icu_oracle.h"
#include "utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string repaired = zorbel::repairUtf8(bytes);
  zorbel::fuzz::failIf(repaired != zorbel::fuzz::repairedByIcu(bytes), "repaired text");
  zorbel::fuzz::failIf(zorbel::wellFormedUtf8Prefix(repaired) != repaired.size(),
                       "repair left ill-formed bytes");
  const bool wellFormed = zorbel::wellFormedUtf8Prefix(bytes) == bytes.size();
  zorbel::fuzz::failIf(wellFormed != (repaired == bytes), "well-formed input changed, or ill-formed kept");
  zorbel::SecureBytes secure(data, data + size);
  zorbel::fuzz::failIf(zorbel::asText(zorbel::repairUtf8(std::move(secure))) != repaired,
                       "the two decoders differ");
  return 0;
}
