// What a save does to its input line before the keystore: read, decode,
// trim, count, encode. Prints the character count, to compare with wc -m.

#include <cstdio>

#include "console.h"

int main() {
  zorbel::SecretLine line = zorbel::readSecretLine(zorbel::LineLimit{});
  if (line.outcome != zorbel::LineOutcome::line) return 2;
  zorbel::SecureText trimmed = zorbel::trimWhitespaceAndNewlines(std::move(line.text));
  const std::int64_t count = zorbel::characterCount(trimmed.view());
  const zorbel::SecureBytes bytes = zorbel::utf8Bytes(std::move(trimmed));
  std::printf("%lld %zu\n", static_cast<long long>(count), bytes.size());
  return 0;
}
