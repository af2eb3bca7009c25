// Both API key programs end to end, started as a host starts them, against a
// private keyring of each provider, gnome-keyring, KWallet and KeePassXC
// (scripts/with-private-keyring). The locked keyring's cases (LockedKeyring.*)
// run on gnome-keyring alone: the others' locked keyrings need their dialog
// answered (tests/providers).

#include <gtest/gtest.h>

#include "program_run.h"

namespace zorbel {
namespace {

using test_support::ProgramOptions;
using test_support::ProgramRun;
using test_support::run;
using test_support::runProgram;
using test_support::StandardInput;

const std::string provider = ZORBEL_PROVIDER_CREDENTIALS;
const std::string groq = ZORBEL_CREDENTIALS;
const std::string providerService = "local.zorbel.provider-credentials";
const std::string groqService = "local.zorbel.credentials";
const std::string providerInvalidKey = "Enter a valid API key beginning with sk-.";
const std::string groqInvalidKey = "Enter a valid Groq key beginning with gsk_.";

void expectRun(const ProgramRun& actual, int status, const std::string& out, const std::string& err = "") {
  EXPECT_EQ(actual.exitStatus, status);
  EXPECT_EQ(actual.out, out);
  EXPECT_EQ(actual.err, err);
}

void removeItem(const std::string& service, const std::string& account) {
  test_support::runCommand({"secret-tool", "clear", "service", service, "account", account});
}

class ApiKeyToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    removeItem(providerService, "openai");
    removeItem(providerService, "claude");
    removeItem(groqService, "groq");
  }
};

struct RefusedCommandLine {
  std::vector<std::string> arguments;
};

// Refused before anything else: no output, standard input left unread, and
// no connection to the bus at all.
TEST_F(ApiKeyToolsTest, RefusedProviderEndsWithTwoAndTouchesNothing) {
  const std::vector<std::vector<std::string>> commandLines = {{},
                                                              {"save"},
                                                              {"status"},
                                                              {"read"},
                                                              {"status", "OpenAI"},
                                                              {"save", "CLAUDE"},
                                                              {"read", "groq"},
                                                              {"save", ""},
                                                              {"save", " openai"},
                                                              {"save", "openai "},
                                                              {"status", "anthropic"}};
  for (const auto& arguments : commandLines) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const test_support::TrappedRun refused =
        test_support::runWithBusTrap(provider, arguments, "sk-abcdefghijklmnop\n");
    expectRun(refused.run, 2, "");
    EXPECT_EQ(refused.run.inputLeftUnread, "sk-abcdefghijklmnop\n");
    EXPECT_FALSE(refused.connected);
  }
}

TEST_F(ApiKeyToolsTest, LookupOfAMissingKeyEndsWithThreeSilently) {
  expectRun(run(provider, {"status", "openai"}), 3, "");
  expectRun(run(provider, {"read", "claude"}), 3, "");
  expectRun(run(provider, {"delete", "openai"}), 3, "");
  expectRun(run(groq, {}), 3, "");
  expectRun(run(groq, {"read"}), 3, "");
}

TEST_F(ApiKeyToolsTest, SaveStatusAndReadOfEachProgram) {
  struct Case {
    std::string program;
    std::vector<std::string> save, status, read;
    std::string key;
  };
  for (const Case& c :
       {Case{provider, {"save", "openai"}, {"status", "openai"}, {"read", "openai"}, "sk-proj-0123456789"},
        Case{provider, {"save", "claude"}, {"status", "claude"}, {"read", "claude"}, "sk-ant-0123456789"},
        Case{groq, {"save"}, {}, {"read"}, "gsk_0123456789"}}) {
    SCOPED_TRACE(c.key);
    const ProgramRun saved = run(c.program, c.save, c.key + "\n");
    expectRun(saved, 0, "saved\n");
    expectRun(run(c.program, c.status), 0, "saved\n");
    expectRun(run(c.program, c.read), 0, c.key);
  }
  // The two providers are two items.
  expectRun(run(provider, {"read", "openai"}), 0, "sk-proj-0123456789");
}

TEST_F(ApiKeyToolsTest, EveryCommandWordButSaveAndReadIsTheStatusLookup) {
  expectRun(run(groq, {"save"}, "gsk_0123456789\n"), 0, "saved\n");
  for (const std::string word : {"status", "Save", "STATUS", "delete", "Read", "", " read", "read "}) {
    SCOPED_TRACE(word);
    expectRun(run(groq, {word}), 0, "saved\n");
  }
  expectRun(run(provider, {"save", "openai"}, "sk-0123456789\n"), 0, "saved\n");
  expectRun(run(provider, {"", "openai"}), 0, "saved\n");
}

TEST_F(ApiKeyToolsTest, ArgumentsBeyondTheTableAreIgnored) {
  expectRun(run(provider, {"save", "openai", "extra", "--flag"}, "sk-0123456789\n"), 0, "saved\n");
  expectRun(run(provider, {"read", "openai", "claude"}), 0, "sk-0123456789");
  expectRun(run(groq, {"save", "openai", "x"}, "gsk_0123456789\n"), 0, "saved\n");
  expectRun(run(groq, {"read", "claude"}), 0, "gsk_0123456789");
}

struct KeyCase {
  const char* name;
  std::string line;
  std::string stored;  // empty: refused
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class ProviderKeyLineTest : public ApiKeyToolsTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(ProviderKeyLineTest, KeyIsTrimmedAndCheckedBeforeAnyKeystoreCall) {
  const KeyCase& c = GetParam();
  expectRun(run(provider, {"save", "openai"}, "sk-previous-key\n"), 0, "saved\n");
  const ProgramRun saved = run(provider, {"save", "openai"}, c.line);
  if (c.stored.empty()) {
    expectRun(saved, 2, "", providerInvalidKey);
    expectRun(run(provider, {"read", "openai"}), 0, "sk-previous-key");  // a refused key changes nothing
  } else {
    expectRun(saved, 0, "saved\n");
    expectRun(run(provider, {"read", "openai"}), 0, c.stored);
  }
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Lines, ProviderKeyLineTest,
    ::testing::Values(
        KeyCase{"WhitespaceAroundIsTrimmed", " \t sk-0123456789 \t\r\n", "sk-0123456789"},
        KeyCase{"UnicodeSpacesAroundAreTrimmed", "\u00A0\u3000sk-0123456789\u2028\n", "sk-0123456789"},
        KeyCase{"InnerSpaceKept", "sk-01234 56789\n", "sk-01234 56789"},
        KeyCase{"NoLineFeedAtEnd", "sk-0123456789", "sk-0123456789"},
        KeyCase{"OnlyTheFirstLine", "sk-0123456789\nsk-second-line-key\n", "sk-0123456789"},
        KeyCase{"PlainThirteenCharacters", "sk-0123456789\n", "sk-0123456789"},  // the shortest key
        KeyCase{"TwelveCharacters", "sk-012345678\n", ""},
        KeyCase{"TwelveCharactersOfMoreBytes", "sk-\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\n",
                ""},
        KeyCase{"CombiningMarksCountOnce",
                "sk-e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301\n", ""},
        KeyCase{"IllFormedByteStoredAsReplacement", "sk-0123456789\xFF\n", "sk-0123456789\xEF\xBF\xBD"},
        KeyCase{"CapitalPrefix", "SK-0123456789\n", ""}, KeyCase{"OtherPrefix", "gsk_0123456789\n", ""},
        KeyCase{"PrefixAfterInnerText", "x sk-0123456789\n", ""}, KeyCase{"EmptyLine", "\n", ""},
        KeyCase{"WhitespaceOnly", " \t \r\n", ""}, KeyCase{"NoInput", "", ""},
        KeyCase{"KeyOnSecondLineOnly", "\nsk-0123456789\n", ""}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ApiKeyToolsTest, GroqKeyRulesAndMessage) {
  expectRun(run(groq, {"save"}, "sk-0123456789abc\n"), 2, "", groqInvalidKey);
  expectRun(run(groq, {"save"}, "GSK_0123456789\n"), 2, "", groqInvalidKey);
  expectRun(run(groq, {"save"}, "gsk_01234567\n"), 2, "", groqInvalidKey);
  expectRun(run(groq, {"save"}, "", StandardInput::closed), 2, "", groqInvalidKey);
  expectRun(run(groq, {"read"}), 3, "");
  expectRun(run(groq, {"save"}, "gsk_012345678\n"), 0, "saved\n");
  expectRun(run(groq, {"read"}), 0, "gsk_012345678");
}

TEST_F(ApiKeyToolsTest, RefusedKeysNeverConnectToTheBus) {
  for (const std::string line : {"", "\n", "sk-short\n", "gsk_0123456789\n"}) {
    const test_support::TrappedRun refused = test_support::runWithBusTrap(provider, {"save", "claude"}, line);
    expectRun(refused.run, 2, "", providerInvalidKey);
    EXPECT_FALSE(refused.connected) << line;
  }
}

TEST_F(ApiKeyToolsTest, SecondSaveReplacesTheFirst) {
  expectRun(run(provider, {"save", "claude"}, "sk-first-key-000\n"), 0, "saved\n");
  expectRun(run(provider, {"save", "claude"}, "sk-second-key-11\n"), 0, "saved\n");
  expectRun(run(provider, {"read", "claude"}), 0, "sk-second-key-11");
  ProgramOptions search;
  search.arguments = {"search", "--all", "service", providerService, "account", "claude"};
  const ProgramRun items = runProgram("/usr/bin/secret-tool", search);
  EXPECT_EQ(std::count(items.out.begin(), items.out.end(), '['), 1) << "one item, not two:\n" << items.out;
}

TEST_F(ApiKeyToolsTest, ProgramsNeverSeeEachOthersItems) {
  expectRun(run(groq, {"save"}, "gsk_0123456789\n"), 0, "saved\n");
  expectRun(run(provider, {"status", "openai"}), 3, "");
  test_support::runCommand({"sh", "-c",
                            "printf sk-stored-by-another-client | secret-tool store --label=x service " +
                                groqService + " account openai"});
  expectRun(run(provider, {"read", "openai"}), 3, "");
}

TEST_F(ApiKeyToolsTest, NoBusEndsWithFailureAndTheStatusInTheMessage) {
  for (const auto& arguments :
       std::vector<std::vector<std::string>>{{"status", "openai"}, {"read", "openai"}}) {
    ProgramOptions options;
    options.arguments = arguments;
    options.environment = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
    expectRun(runProgram(provider, options), 1, "");
  }
  ProgramOptions options;
  options.arguments = {"save", "openai"};
  options.input = "sk-0123456789\n";
  options.environment = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
  const ProgramRun saved = runProgram(provider, options);
  expectRun(saved, 1, "",
            "Keychain could not save the key (-25291). Unlock your login Keychain and try again.");
  EXPECT_LT(saved.elapsed, std::chrono::seconds(3));  // no wait on a timeout
}

// The keyring locked, and no prompter to unlock it: saves fail with the
// status in the message, lookups fail silently, nothing is changed.
// gnome-keyring lists the items of a locked keyring: a status lookup answers
// from that, with no dialog; reading or changing the key needs the unlock.
TEST(LockedKeyring, SaveFailsWithItsStatusAndLookupsFailSilently) {
  expectRun(run(groq, {"save"}, "gsk_stored-before\n"), 0, "saved\n");
  test_support::lockTestKeyring();
  const std::string message =
      "Keychain could not save the key (-25308). Unlock your login Keychain and try again.";
  EXPECT_EQ(message.size(), 33u + 6u + 44u);
  expectRun(run(groq, {"save"}, "gsk_0123456789\n"), 1, "", message);               // existing item
  expectRun(run(provider, {"save", "openai"}, "sk-0123456789\n"), 1, "", message);  // new item
  expectRun(run(groq, {"read"}), 1, "");
  expectRun(run(groq, {"status"}), 0, "saved\n");
  expectRun(run(provider, {"status", "claude"}), 3, "");  // nothing stored anywhere is still not found
}

}  // namespace
}  // namespace zorbel
