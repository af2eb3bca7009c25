// The content type a secret is stored with, no keyring: one table of secrets
// and the type each gets. "text/plain" is well-formed UTF-8 with no C0
// control character, no DEL and no "{"; everything else is
// "application/octet-stream".

#include "secret_service/content_type.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zorbel::secret_service {
namespace {

constexpr std::string_view text = "text/plain";
constexpr std::string_view bytes = "application/octet-stream";

struct Case {
  std::string name;  // letters, digits and "_": a GoogleTest name
  std::string secret;
  std::string_view expected;
};

std::string hex(unsigned value) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%02X", value);
  return digits;
}

// A key with the given bytes in its middle, so that neither end decides.
std::string keyAround(std::string_view middle) { return "sk-proj-A1b2" + std::string(middle) + "C3d4"; }

std::vector<Case> cases() {
  std::vector<Case> rows = {
      // Ordinary API keys of every program, and other plain text.
      {"OpenAiKey", "sk-proj-Quick_brown-fox0123456789abcdefABCDEF", text},
      {"ClaudeKey", "sk-ant-api03-AbCdEf_0123456789-xyzXYZ-AA", text},
      {"GroqKey", "gsk_0123456789abcdefghijklmnopqrstuvwxyzABCD", text},
      {"SupabaseSecret", "eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoic2VydmljZSJ9.c2lnbmF0dXJl", text},
      {"Space", keyAround(" "), text},
      {"Tilde", keyAround("~"), text},  // the last byte before DEL
      {"ClosingBrace", keyAround("}"), text},
      {"Empty", "", text},  // well-formed, and holds nothing that is refused
      {"MultiByteText", keyAround("\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x99\x82"), text},
      {"NonCharacterFFFE", keyAround("\xEF\xBF\xBE"), text},  // well-formed, though no character
      {"NonCharacterFFFF", keyAround("\xEF\xBF\xBF"), text},
      {"LastCodePoint10FFFF", keyAround("\xF4\x8F\xBF\xBF"), text},
      {"ReplacementCharacter", keyAround("\xEF\xBF\xBD"), text},

      // What a provider would not hand back as it came.
      {"NulAlone", std::string(1, '\0'), bytes},
      {"CarriageReturnAtTheEnd", "a secret, kept as it is\r", bytes},
      {"Del", keyAround("\x7F"), bytes},
      {"OpeningBrace", keyAround("{"), bytes},
      {"Placeholder", "{PASSWORD}", bytes},
      {"Reference", "{REF:P@I:0123456789ABCDEF0123456789ABCDEF}", bytes},

      // Ill-formed UTF-8.
      {"LoneContinuationByte", keyAround("\x80"), bytes},
      {"LoneContinuationByteBF", keyAround("\xBF"), bytes},
      {"OverlongSlashTwoBytes", keyAround("\xC0\xAF"), bytes},
      {"OverlongLeadC1", keyAround("\xC1\xBF"), bytes},
      {"OverlongSlashThreeBytes", keyAround("\xE0\x80\xAF"), bytes},
      {"OverlongFourBytes", keyAround("\xF0\x8F\xBF\xBF"), bytes},
      {"HighSurrogate", keyAround("\xED\xA0\x80"), bytes},
      {"LowSurrogate", keyAround("\xED\xBF\xBF"), bytes},
      {"AboveLastCodePoint", keyAround("\xF4\x90\x80\x80"), bytes},
      {"LeadByteF5", keyAround("\xF5\x80\x80\x80"), bytes},
      {"ByteFF", keyAround("\xFF"), bytes},
      {"TruncatedInTheMiddle", keyAround("\xE6\x97"), bytes},
      {"TruncatedAtTheEnd", "sk-proj-A1b2C3d4\xF0\x9F\x99", bytes},
      {"LeadByteAtTheEnd", "sk-proj-A1b2C3d4\xC3", bytes},
  };
  // Every C0 control character (U+0000-U+001F), alone in a key; the tab
  // too, though it is white space.
  for (unsigned c = 0x00; c <= 0x1F; ++c) {
    const std::string known = c == 0x00 ? "Nul" : c == '\t' ? "Tab" : c == '\n' ? "LineFeed" : "";
    rows.push_back({"C0Control" + hex(c) + known, keyAround(std::string(1, static_cast<char>(c))), bytes});
  }
  // Every C1 control character (U+0080-U+009F), as UTF-8 (C2 80-C2 9F):
  // well-formed, and none of the bytes that are refused, so text.
  for (unsigned c = 0x80; c <= 0x9F; ++c) {
    const std::string utf8 = {'\xC2', static_cast<char>(c)};
    rows.push_back({"C1Control" + hex(c), keyAround(utf8), text});
  }
  return rows;
}

// A failure names the row.
void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }

class ContentTypeTest : public testing::TestWithParam<Case> {};

TEST_P(ContentTypeTest, IsTheTypeTheSecretNeeds) {
  const Case& row = GetParam();
  const char* type = contentTypeFor(secureBytesOf(row.secret));
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(std::string_view(type), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Secrets, ContentTypeTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& row) { return row.param.name; });

}  // namespace
}  // namespace zorbel::secret_service
