// The flow of both API key programs, run in this process against the
// recording stand-in for the item functions (recording_item_services.h): one
// table of command lines, standard input, stored items and scripted keystore
// failures, with the exit status, the exact bytes of standard output and
// standard error, how much of standard input was read, and every item
// function call the run made.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api_key_tool.h"
#include "api_key_tool_configs.h"
#include "recording_item_services.h"

namespace zorbel {
namespace {

using test_support::RecordedCall;
using test_support::StoredItem;

// Pairs a config with the program name placed first on its command line.
struct Program {
  const ApiKeyToolConfig* config;
  std::string_view name;
};

// The rows use the same configs as the programs' main functions, so the table checks the real
// prefixes, services and messages.
const Program provider{&providerCredentialsConfig, "ZorbelProviderCredentials"};
const Program groq{&groqCredentialsConfig, "ZorbelCredentials"};

// The items the two programs keep.
struct Item {
  std::string_view service;
  std::string_view account;
};

// The three items the configs can reach; openai and claude share one service and differ only by
// account.
constexpr Item openai{"local.zorbel.provider-credentials", "openai"};
constexpr Item claude{"local.zorbel.provider-credentials", "claude"};
constexpr Item groqKey{"local.zorbel.credentials", "groq"};

// The lookup every non-read command makes, asking for attributes; it succeeds on an item with
// empty data, where the data lookup gives 3.
RecordedCall statusLookup(Item item) {
  return test_support::lookupCall(item.service, item.account, kSecReturnAttributes);
}
// The lookup only the read command makes, asking for the stored bytes.
RecordedCall dataLookup(Item item) {
  return test_support::lookupCall(item.service, item.account, kSecReturnData);
}
// Expected update call carrying the trimmed key; each save that passes the checks begins with one.
RecordedCall update(Item item, std::string_view key) {
  return test_support::updateCall(item.service, item.account, key);
}
RecordedCall add(Item item, std::string_view key) {
  return test_support::addCall(item.service, item.account, key);
}
// An item present before the run, filed under the item's service and account, with the key as its
// data.
StoredItem stored(Item item, std::string_view key) {
  return {std::string(item.service), std::string(item.account), secureBytesOf(key)};
}

// A new key is saved by an update that finds nothing, then an add.
std::vector<RecordedCall> saveNew(Item item, std::string_view key) {
  // Also expected when the add fails, since the update that finds nothing is still made first.
  return {update(item, key), add(item, key)};
}

// Must equal each config's invalidKeyMessage exactly, since err is compared byte for byte and has
// no line feed.
const std::string skInvalid = "Enter a valid API key beginning with sk-.";
const std::string gskInvalid = "Enter a valid Groq key beginning with gsk_.";
// A static_assert in the tool ties the number in this message to largestSecretBytes. The save
// failure message likewise embeds the keystore status as a signed decimal number.
const std::string tooLong = "The key is too long to save: at most 67108863 bytes.";

// Characters of more than one code point or byte.
const std::string eAcute = "e\xCC\x81";  // e and U+0301 COMBINING ACUTE ACCENT: one character
// One character far wider in bytes than in code points, so a count in bytes or code points would
// give a different length than the check uses.
const std::string family =               // man ZWJ woman ZWJ girl: one character of 18 bytes
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
// These and the three after are trimmed from the ends of a key: nbsp, emSpace, the 13-character
// key, ideoSpace, nel, lineSep and the line feed read 2+3+13+3+2+3+1 = 27 bytes.
const std::string nbsp = "\xC2\xA0";           // U+00A0, category Zs
const std::string emSpace = "\xE2\x80\x83";    // U+2003, category Zs
const std::string nel = "\xC2\x85";            // U+0085
const std::string lineSep = "\xE2\x80\xA8";    // U+2028, category Zl
const std::string ideoSpace = "\xE3\x80\x80";  // U+3000, category Zs
// Not trimmed, so a key ending in it keeps it and counts it as its 13th character.
const std::string zwsp = "\xE2\x80\x8B";       // U+200B, category Cf: not white space
// What a saved key holds in place of ill-formed input, as the repair row shows.
const std::string replacement = "\xEF\xBF\xBD";
// Bytes no program stores, handed back as they are.
const std::string rawKey("gsk_\0\xFF\r\n key \n", 14);

// One row of the table; every row must set program, since the test reads its name and config
// through it.
struct Case {
  const char* what = "";
  const Program* program = nullptr;
  std::vector<std::string> arguments = {};  // after the program name
  std::string input = {};                   // standard input, a file
  // For a save this counts through the first line feed, so sk-1234567890\n is 14; a line with no
  // line feed, like sk-abcdefghij, is read to its end, 13 bytes. The two length-limit rows leave
  // it unset.
  std::optional<long long> consumed = {};   // bytes of standard input read (none: not checked)
  std::vector<StoredItem> stored = {};      // the items before the run
  std::vector<OSStatus> script = {};        // statuses of the first calls, in order, instead of the items'
  // The expected exit status as an int: 0 success, 1 failure, 2 invalid input, 3 item not found.
  int status = -1;
  // A successful save or status prints saved with a line feed; a read prints the stored bytes with
  // nothing added.
  std::string out = {};
  std::string err = {};
  std::vector<RecordedCall> calls = {};
};

// Rows are grouped by what decides them: the provider on the command line, the key's prefix and
// length, trimming, the line itself, the keystore's answer, reading, and the status lookup.
std::vector<Case> cases() {
  // The longest line the reader accepts: the prefix plus 67,108,860 k's is 67,108,863 bytes, and
  // with its line feed 67,108,864 bytes are read; one more k is refused as too long.
  const std::string longestLine = "sk-" + std::string(67'108'863 - 3, 'k');
  // Length counts characters after trimming: sk-12345678 plus eAcute is 12 characters of 14 bytes
  // and is refused, while gsk_12345678 plus family is 13 characters of 30 bytes and is saved.
  return {
      // The command line: the provider, exactly.
      {.what = "no arguments",
       .program = &provider,
       .arguments = {},
       .input = "sk-1234567890\n",
       .consumed = 0,
       .status = 2},
      {.what = "no provider",
       .program = &provider,
       .arguments = {"save"},
       .input = "sk-1234567890\n",
       .consumed = 0,
       .status = 2},
      {.what = "the provider in the command's place",
       .program = &provider,
       .arguments = {"openai"},
       .consumed = 0,
       .status = 2},
      {.what = "empty provider",
       .program = &provider,
       .arguments = {"status", ""},
       .consumed = 0,
       .status = 2},
      {.what = "unknown provider",
       .program = &provider,
       .arguments = {"read", "groq"},
       .consumed = 0,
       .stored = {stored(groqKey, "gsk_1234567890")},
       .status = 2},
      {.what = "provider in another case",
       .program = &provider,
       .arguments = {"save", "OpenAI"},
       .input = "sk-1234567890\n",
       .consumed = 0,
       .status = 2},
      {.what = "provider with a space",
       .program = &provider,
       .arguments = {"status", "claude "},
       .consumed = 0,
       .status = 2},

      // Saving: the prefix and at least 13 characters, counted in extended
      // grapheme clusters after trimming.
      {.what = "13 characters",
       .program = &provider,
       .arguments = {"save", "openai"},
       .input = "sk-1234567890\n",
       .consumed = 14,
       .status = 0,
       .out = "saved\n",
       .calls = saveNew(openai, "sk-1234567890")},
      {.what = "12 characters",
       .program = &provider,
       .arguments = {"save", "openai"},
       .input = "sk-123456789\n",
       .consumed = 13,
       .status = 2,
       .err = skInvalid},
      {.what = "13 characters for claude",
       .program = &provider,
       .arguments = {"save", "claude"},
       .input = "sk-abcdefghij",
       .consumed = 13,
       .status = 0,
       .out = "saved\n",
       .calls = saveNew(claude, "sk-abcdefghij")},
      {.what = "groq: 13 characters",
       .program = &groq,
       .arguments = {"save"},
       .input = "gsk_123456789\n",
       .consumed = 14,
       .status = 0,
       .out = "saved\n",
       .calls = saveNew(groqKey, "gsk_123456789")},
      {.what = "groq: 12 characters",
       .program = &groq,
       .arguments = {"save"},
       .input = "gsk_12345678\n",
       .consumed = 13,
       .status = 2,
       .err = gskInvalid},
      {.what = "13 characters, the last of two code points",
       .program = &provider,
       .arguments = {"save", "openai"},
       .input = "sk-123456789" + eAcute + "\n",
       .consumed = 16,
       .status = 0,
       .out = "saved\n",
       .calls = saveNew(openai, "sk-123456789" + eAcute)},
      {.what = "12 characters of 13 code points",
       .program = &provider,
       .arguments = {"save", "openai"},
       .input = "sk-12345678" + eAcute + "\n",
       .consumed = 15,
       .status = 2,
       .err = skInvalid},
      {.what = "13 characters, the last of 18 bytes",
       .program = &groq,
       .arguments = {"save"},
       .input = "gsk_12345678" + family + "\n",
       .consumed = 31,
       .status = 0,
       .out = "saved\n",
       .calls = saveNew(groqKey, "gsk_12345678" + family)},
      {.what = "12 characters of 29 bytes",
       .program = &groq,
       .arguments = {"save"},
       .input = "gsk_1234567" + family + "\n",
       .consumed = 30,
       .status = 2,
       .err = gskInvalid},
      {.what = "the other program's prefix",
       .program = &provider,
       .arguments = {"save", "openai"},
       .input = "gsk_1234567890\n",
       .consumed = 15,
       .status = 2,
       .err = skInvalid},
      {.what = "groq: the other program's prefix",
       .program = &groq,
       .arguments = {"save"},
       .input = "sk-1234567890123\n",
       .consumed = 17,
       .status = 2,
       .err = gskInvalid},
      {.what = "prefix in upper case",
       .program = &provider,
       .arguments = {"save", "claude"},
       .input = "SK-1234567890\n",
       .consumed = 14,
       .status = 2,
       .err = skInvalid},
      {.what = "groq: prefix in upper case",
       .program = &groq,
       .arguments = {"save"},
       .input = "GSK_123456789\n",
       .consumed = 14,
       .status = 2,
       .err = gskInvalid},
      {.what = "prefix not at the start",
       .program = &provider,
       .arguments = {"save", "openai"},
       .input = "x sk-1234567890\n",
       .consumed = 16,
       .status = 2,
       .err = skInvalid},

      // Trimming: white space and newlines at both ends, nothing inside.
      {.what = "ASCII white space around the key",
       .program = &provider,
       .arguments = {"save", "openai"},
       .input = " \t\v\fsk-1234567890 \t\r\n",
       .consumed = 21,
       .status = 0,
       .out = "saved\n",
       .calls = saveNew(openai, "sk-1234567890")},
      {.what = "Unicode white space around the key",
       .program = &groq,
       .arguments = {"save"},
       .input = nbsp + emSpace + "gsk_123456789" + ideoSpace + nel + lineSep + "\n",
       .consumed = 27,
       .status = 0,
       .out = "saved\n",
       .calls = saveNew(groqKey, "gsk_123456789")},
      {.what = "12 characters once trimmed",
       .program = &provider,
       .arguments = {"save", "openai"},
       .input = "  sk-123456789  \n",
       .consumed = 17,
       .status = 2,
       .err = skInvalid},
      {.what = "white space inside is kept",
       .program = &provider,
       .arguments = {"save", "openai"},
       .input = " sk-12345 67890 \n",
       .consumed = 17,
       .status = 0,
       .out = "saved\n",
       .calls = saveNew(openai, "sk-12345 67890")},
      {.what = "a zero-width space is no white space",
       .program = &groq,
       .arguments = {"save"},
       .input = "gsk_12345678" + zwsp + "\n",
       .consumed = 16,
       .status = 0,
       .out = "saved\n",
       .calls = saveNew(groqKey, "gsk_12345678" + zwsp)},
      {.what = "CR LF ends the line",
       .program = &provider,
       .arguments = {"save", "openai"},
       .input = "sk-1234567890\r\n",
       .consumed = 15,
       .status = 0,
       .out = "saved\n",
       .calls = saveNew(openai, "sk-1234567890")},

      // The line: the first only, repaired, and present.
      {.what = "only the first line",
       .program = &provider,
       .arguments = {"save", "claude"},
       .input = "sk-1234567890\nsk-second-line-key\n",
       .consumed = 14,
       .status = 0,
       .out = "saved\n",
       .calls = saveNew(claude, "sk-1234567890")},
      {.what = "ill-formed UTF-8 stored repaired",
       .program = &groq,
       .arguments = {"save"},
       .input = "gsk_123456789\xFF\n",
       .consumed = 15,
       .status = 0,
       .out = "saved\n",
       .calls = saveNew(groqKey, "gsk_123456789" + replacement)},
      {.what = "ill-formed UTF-8 before the prefix",
       .program = &provider,
       .arguments = {"save", "openai"},
       .input = "\xFFsk-1234567890\n",
       .consumed = 15,
       .status = 2,
       .err = skInvalid},
      {.what = "no input",
       .program = &provider,
       .arguments = {"save", "openai"},
       .input = "",
       .consumed = 0,
       .status = 2,
       .err = skInvalid},
      {.what = "groq: no input",
       .program = &groq,
       .arguments = {"save"},
       .input = "",
       .consumed = 0,
       .status = 2,
       .err = gskInvalid},
      {.what = "empty line",
       .program = &groq,
       .arguments = {"save"},
       .input = "\ngsk_123456789\n",
       .consumed = 1,
       .status = 2,
       .err = gskInvalid},
      {.what = "white space only",
       .program = &provider,
       .arguments = {"save", "openai"},
       .input = " \t \r\n",
       .consumed = 5,
       .status = 2,
       .err = skInvalid},
      {.what = "the longest line",
       .program = &provider,
       .arguments = {"save", "openai"},
       .input = longestLine + "\n",
       .consumed = 67'108'864,
       .status = 0,
       .out = "saved\n",
       .calls = saveNew(openai, longestLine)},
      {.what = "one byte too long",
       .program = &groq,
       .arguments = {"save"},
       .input = longestLine + "k\n",
       .status = 2,
       .err = tooLong},

      // Saving over a stored key, and a keystore that refuses.
      {.what = "a stored key is updated",
       .program = &provider,
       .arguments = {"save", "openai"},
       .input = "sk-new-key-0000\n",
       .consumed = 16,
       .stored = {stored(openai, "sk-old-key-0000"), stored(claude, "sk-other-key-00")},
       .status = 0,
       .out = "saved\n",
       .calls = {update(openai, "sk-new-key-0000")}},
      {.what = "locked keyring",
       .program = &provider,
       .arguments = {"save", "openai"},
       .input = "sk-1234567890\n",
       .consumed = 14,
       .script = {errSecInteractionNotAllowed},
       .status = 1,
       .err = "Keychain could not save the key (-25308). Unlock your login Keychain and try again.",
       .calls = {update(openai, "sk-1234567890")}},
      {.what = "no default collection for the add",
       .program = &groq,
       .arguments = {"save"},
       .input = "gsk_123456789\n",
       .consumed = 14,
       .script = {errSecItemNotFound, errSecNoDefaultKeychain},
       .status = 1,
       .err = "Keychain could not save the key (-25307). Unlock your login Keychain and try again.",
       .calls = saveNew(groqKey, "gsk_123456789")},
      {.what = "no Secret Service",
       .program = &groq,
       .arguments = {"save"},
       .input = "gsk_123456789\n",
       .consumed = 14,
       .script = {errSecNotAvailable},
       .status = 1,
       .err = "Keychain could not save the key (-25291). Unlock your login Keychain and try again.",
       .calls = {update(groqKey, "gsk_123456789")}},
      {.what = "any other failure",
       .program = &provider,
       .arguments = {"save", "claude"},
       .input = "sk-1234567890\n",
       .consumed = 14,
       .script = {errSecInternalComponent},
       .status = 1,
       .err = "Keychain could not save the key (-2070). Unlock your login Keychain and try again.",
       .calls = {update(claude, "sk-1234567890")}},
      {.what = "a refused key touches no stored key",
       .program = &provider,
       .arguments = {"save", "openai"},
       .input = "sk-short\n",
       .consumed = 9,
       .stored = {stored(openai, "sk-old-key-0000")},
       .status = 2,
       .err = skInvalid},

      // Reading: the stored bytes, nothing added.
      {.what = "read",
       .program = &provider,
       .arguments = {"read", "openai"},
       .consumed = 0,
       .stored = {stored(openai, "sk-1234567890"), stored(claude, "sk-other-key-00")},
       .status = 0,
       .out = "sk-1234567890",
       .calls = {dataLookup(openai)}},
      {.what = "read of raw bytes",
       .program = &groq,
       .arguments = {"read"},
       .consumed = 0,
       .stored = {stored(groqKey, rawKey)},
       .status = 0,
       .out = rawKey,
       .calls = {dataLookup(groqKey)}},
      {.what = "read of a missing key",
       .program = &provider,
       .arguments = {"read", "claude"},
       .consumed = 0,
       .stored = {stored(openai, "sk-1234567890")},
       .status = 3,
       .calls = {dataLookup(claude)}},
      {.what = "read of an item with empty data",
       .program = &groq,
       .arguments = {"read"},
       .consumed = 0,
       .stored = {stored(groqKey, "")},
       .status = 3,
       .calls = {dataLookup(groqKey)}},
      {.what = "read from a locked keyring",
       .program = &groq,
       .arguments = {"read"},
       .consumed = 0,
       .stored = {stored(groqKey, "gsk_123456789")},
       .script = {errSecInteractionNotAllowed},
       .status = 1,
       .calls = {dataLookup(groqKey)}},

      // The status lookup: every other command word, and the default.
      {.what = "status of a stored key",
       .program = &provider,
       .arguments = {"status", "claude"},
       .consumed = 0,
       .stored = {stored(claude, "sk-1234567890")},
       .status = 0,
       .out = "saved\n",
       .calls = {statusLookup(claude)}},
      {.what = "status of a missing key",
       .program = &provider,
       .arguments = {"status", "openai"},
       .consumed = 0,
       .stored = {stored(claude, "sk-1234567890")},
       .status = 3,
       .calls = {statusLookup(openai)}},
      {.what = "status of an item with empty data",
       .program = &groq,
       .arguments = {"status"},
       .consumed = 0,
       .stored = {stored(groqKey, "")},
       .status = 0,
       .out = "saved\n",
       .calls = {statusLookup(groqKey)}},
      {.what = "status on a failing keystore",
       .program = &provider,
       .arguments = {"status", "openai"},
       .consumed = 0,
       .script = {errSecInternalComponent},
       .status = 1,
       .calls = {statusLookup(openai)}},
      {.what = "groq: no command is the status",
       .program = &groq,
       .arguments = {},
       .input = "gsk_123456789\n",
       .consumed = 0,
       .stored = {stored(groqKey, "gsk_123456789")},
       .status = 0,
       .out = "saved\n",
       .calls = {statusLookup(groqKey)}},
      {.what = "groq: no command, no key",
       .program = &groq,
       .arguments = {},
       .consumed = 0,
       .status = 3,
       .calls = {statusLookup(groqKey)}},
      {.what = "delete is the status",
       .program = &provider,
       .arguments = {"delete", "openai"},
       .consumed = 0,
       .stored = {stored(openai, "sk-1234567890")},
       .status = 0,
       .out = "saved\n",
       .calls = {statusLookup(openai)}},
      {.what = "an empty command is the status",
       .program = &provider,
       .arguments = {"", "openai"},
       .consumed = 0,
       .status = 3,
       .calls = {statusLookup(openai)}},
      {.what = "Save is the status and reads nothing",
       .program = &groq,
       .arguments = {"Save"},
       .input = "gsk_123456789\n",
       .consumed = 0,
       .status = 3,
       .calls = {statusLookup(groqKey)}},
      {.what = "READ is the status",
       .program = &provider,
       .arguments = {"READ", "claude"},
       .consumed = 0,
       .stored = {stored(claude, "sk-1234567890")},
       .status = 0,
       .out = "saved\n",
       .calls = {statusLookup(claude)}},

      // Arguments beyond the table are ignored.
      {.what = "groq: a second argument is ignored",
       .program = &groq,
       .arguments = {"save", "claude"},
       .input = "gsk_123456789\n",
       .consumed = 14,
       .status = 0,
       .out = "saved\n",
       .calls = saveNew(groqKey, "gsk_123456789")},
      {.what = "groq: read with more arguments",
       .program = &groq,
       .arguments = {"read", "openai", "x"},
       .consumed = 0,
       .stored = {stored(groqKey, "gsk_123456789")},
       .status = 0,
       .out = "gsk_123456789",
       .calls = {dataLookup(groqKey)}},
      {.what = "a third argument is ignored",
       .program = &provider,
       .arguments = {"save", "claude", "openai"},
       .input = "sk-1234567890\n",
       .consumed = 14,
       .status = 0,
       .out = "saved\n",
       .calls = saveNew(claude, "sk-1234567890")},
  };
}

// All rows run in one test; the trace names the program and the row in any failure.
TEST(ApiKeyToolFlow, EveryCaseOfTheTable) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(std::string(c.program->name) + ": " + c.what);
    // The program name fills argument 0, so the command is argument 1 and the provider argument 2,
    // as runApiKeyTool reads them.
    std::vector<std::string> arguments{std::string(c.program->name)};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    // Each row runs with its own program's config, so both programs share one table.
    test_support::expectFlowRun(
        c, [&] { return static_cast<int>(runApiKeyTool(*c.program->config, arguments)); });
  }
}

}  // namespace
}  // namespace zorbel
