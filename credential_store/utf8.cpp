// UTF-8 decoding with repair, and stepping through well-formed UTF-8 text.

#include "utf8.h"

#include <cstring>

namespace zorbel {
namespace {

// The byte ranges of well-formed UTF-8 sequences. The second byte's range
// depends on the first; every later byte is 80..BF.
struct LeadByte {
  // Zero for 80..BF (continuation bytes), C0..C1 and F5..FF.
  std::uint8_t length;  // 0 for a byte that cannot start a sequence
  std::uint8_t secondLow;
  std::uint8_t secondHigh;
};

// These ranges follow the UTF-8 standard. C0/C1 and E0 with 80..9F would be overlong, ED with
// A0..BF would encode surrogates, F0 with 80..8F would be overlong, and F4 past 8F would exceed
// U+10FFFF.
constexpr LeadByte leadByte(std::uint8_t byte) noexcept {
  if (byte < 0x80) return {1, 0, 0};
  if (byte < 0xC2) return {0, 0, 0};
  if (byte < 0xE0) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte < 0xF0) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte < 0xF4) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// At bytes[index]: the length of the well-formed sequence there, or, with
// wellFormed false, the length of the maximal ill-formed subsequence (>= 1).
struct Sequence {
  std::size_t length;
  bool wellFormed;
};

// Requires index < size. Length counts the bytes accepted before the first one out of range, e.g.
// E2 82 41 gives {2, false}, leaving 41 to be read on its own.
Sequence sequenceAt(const std::uint8_t* bytes, std::size_t size, std::size_t index) noexcept {
  const LeadByte lead = leadByte(bytes[index]);
  if (lead.length == 0) return {1, false};
  if (lead.length == 1) return {1, true};
  std::size_t length = 1;
  while (length < lead.length) {
    // Input ended mid-sequence; the bytes seen so far form the ill-formed stretch.
    if (index + length >= size) return {length, false};
    const std::uint8_t next = bytes[index + length];
    const std::uint8_t low = length == 1 ? lead.secondLow : 0x80;
    const std::uint8_t high = length == 1 ? lead.secondHigh : 0xBF;
    if (next < low || next > high) return {length, false};
    ++length;
  }
  return {length, true};
}

// Returns the index where the first ill-formed sequence starts, e.g. "ab" followed by a lone C3
// gives 2.
std::size_t wellFormedPrefix(const std::uint8_t* bytes, std::size_t size) noexcept {
  std::size_t index = 0;
  while (index < size) {
    // Skip ASCII eight bytes at a time.
    while (index + 8 <= size) {
      std::uint64_t word;
      // memcpy reads the eight bytes without needing alignment; the mask tests the high bit of
      // each one.
      std::memcpy(&word, bytes + index, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      index += 8;
    }
    if (index >= size) break;
    if (bytes[index] < 0x80) {
      ++index;
      continue;
    }
    const Sequence sequence = sequenceAt(bytes, size, index);
    if (!sequence.wellFormed) return index;
    index += sequence.length;
  }
  return size;
}

template <typename Output>
void appendRepaired(const std::uint8_t* bytes, std::size_t size, std::size_t start, Output& out) {
  static constexpr std::uint8_t replacement[] = {0xEF, 0xBF, 0xBD};
  std::size_t index = start;
  while (index < size) {
    const std::size_t good = wellFormedPrefix(bytes + index, size - index);
    out.insert(out.end(), bytes + index, bytes + index + good);
    index += good;
    if (index >= size) break;
    const Sequence bad = sequenceAt(bytes, size, index);
    out.insert(out.end(), std::begin(replacement), std::end(replacement));
    index += bad.length;
  }
}

}  // namespace

// cutShort needs a valid lead byte whose stretch runs to the end of the text. E2 82 at the end
// gives length 2 and cutShort true. E2 41 gives length 1, false. A lone 80 is never cut short.
Utf8Sequence utf8SequenceAt(std::string_view text, std::size_t index) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const Sequence sequence = sequenceAt(bytes, text.size(), index);
  const bool cutShort =
      !sequence.wellFormed && leadByte(bytes[index]).length != 0 && index + sequence.length == text.size();
  return {sequence.length, sequence.wellFormed, cutShort};
}

// Must step exactly as appendRepaired does, adding 3 bytes per U+FFFD, or the sizes disagree.
std::size_t repairedUtf8Size(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t repaired = 0;
  std::size_t index = 0;
  while (index < size) {
    const std::size_t good = wellFormedPrefix(bytes + index, size - index);
    repaired += good;
    index += good;
    if (index >= size) break;
    index += sequenceAt(bytes, size, index).length;
    repaired += 3;
  }
  return repaired;
}

std::size_t wellFormedUtf8Prefix(std::string_view bytes) noexcept {
  return wellFormedPrefix(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

SecureBytes repairUtf8(SecureBytes bytes) {
  const std::size_t good = wellFormedPrefix(bytes.data(), bytes.size());
  if (good == bytes.size()) return bytes;
  SecureBytes repaired;
  // Only a starting capacity; insert grows the buffer beyond it when the replacements need more.
  repaired.reserve(bytes.size() + bytes.size() / 2);
  repaired.insert(repaired.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(good));
  // Repair resumes at the first bad byte, so the prefix already checked is not scanned again.
  appendRepaired(bytes.data(), bytes.size(), good, repaired);
  return repaired;
}

std::string repairUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::string repaired;
  appendRepaired(bytes, text.size(), 0, repaired);
  return repaired;
}

// Does no validation: on well-formed input it reads up to index+3. E.g. C3 A9 gives (0x03<<6)|0x29
// = 0xE9.
CodePoint codePointAt(std::string_view text, std::size_t index) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::uint8_t>(text[i])); };
  const char32_t first = byte(index);
  if (first < 0x80) return {first, 1};
  if (first < 0xE0) return {((first & 0x1F) << 6) | (byte(index + 1) & 0x3F), 2};
  if (first < 0xF0) {
    return {((first & 0x0F) << 12) | ((byte(index + 1) & 0x3F) << 6) | (byte(index + 2) & 0x3F), 3};
  }
  return {((first & 0x07) << 18) | ((byte(index + 1) & 0x3F) << 12) | ((byte(index + 2) & 0x3F) << 6) |
              (byte(index + 3) & 0x3F),
          4};
}

// Requires end > 0. It steps back over continuation bytes (10xxxxxx) to the lead byte, then
// decodes forward.
CodePoint codePointBefore(std::string_view text, std::size_t end) noexcept {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
  return codePointAt(text, start);
}

}  // namespace zorbel
