// ZorbelAccountCredentials end to end, started as a host starts it, against a
// private keyring of each provider, gnome-keyring, KWallet and KeePassXC
// (scripts/with-private-keyring). The locked keyring's cases (LockedKeyring.*)
// run on gnome-keyring alone: the others' locked keyrings need their dialog
// answered (tests/providers).

#include <gtest/gtest.h>

#include "program_run.h"
#include "test_environment.h"

namespace zorbel {
namespace {

using test_support::ProgramOptions;
using test_support::ProgramRun;
using test_support::runProgram;
using test_support::StandardInput;

// Path of the built program, taken from the ZORBEL_ACCOUNT_CREDENTIALS macro.
const std::string program = ZORBEL_ACCOUNT_CREDENTIALS;
// A fixed host that passes the account check, used where the test needs no host of its own, as in
// the no-bus and locked-keyring tests.
const std::string host = "abcdefghijklmnop.supabase.co";

// Starts the program with these arguments after its name; input goes in through a pipe unless
// another kind is asked for.
ProgramRun run(std::vector<std::string> arguments, std::string input = "",
               StandardInput inputKind = StandardInput::pipe) {
  return test_support::run(program, std::move(arguments), std::move(input), inputKind);
}

// Nothing on standard error, ever.
void expectRun(const ProgramRun& actual, int status, const std::string& out = "") {
  EXPECT_EQ(actual.exitStatus, status);
  EXPECT_EQ(actual.out, out);
  EXPECT_EQ(actual.err, "");
}

// Concatenates piece the given number of times; zero or fewer gives an empty string.
std::string repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Each test keeps to host names of its own.
std::string uniqueHost() { return test_support::uniqueName(".supabase.co"); }

// Each refused command line must end with 2, leave all input unread and stay off the session bus,
// so the account check has to run before any keystore work.
TEST(AccountCredentials, RefusedCommandLinesEndWithTwoAndTouchNothing) {
  // Covers an empty host, a scheme, paths, a trailing dot, a port, case changes in the suffix,
  // other domains, the suffix without its leading dot and a slash.
  const std::vector<std::vector<std::string>> commandLines = {
      {},
      {"read"},
      {"save"},
      {"save", ""},
      {"save", "https://abc.supabase.co"},
      {"save", "abc.supabase.co/"},
      {"read", "abc.supabase.co/rest/v1"},
      {"delete", "abc.supabase.co."},
      {"save", "abc.supabase.co:443"},
      {"save", "abc.SUPABASE.CO"},
      {"save", "abc.supabase.Co"},
      {"read", "abc.supabase.com"},
      {"read", "supabase.co"},
      {"read", "abc.example.com"},
      {"read", "a/b.supabase.co"},
      {"read", "abc\xD8\x80.supabase.co"},  // U+0600 joins the dot into one character
  };
  for (const auto& arguments : commandLines) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const test_support::TrappedRun refused = test_support::runWithBusTrap(program, arguments, "secret\n");
    expectRun(refused.run, 2);
    // The whole line stays unread, so even a save is refused before it reads anything.
    EXPECT_EQ(refused.run.inputLeftUnread, "secret\n");
    EXPECT_FALSE(refused.connected);
  }
}

// One account through an item's whole life; the first read gives 3 because uniqueHost names an
// account no earlier run stored.
TEST(AccountCredentials, ReadSaveReadDeleteReadCycle) {
  const std::string account = uniqueHost();
  expectRun(run({"read", account}), 3);
  const ProgramRun saved = run({"save", account}, "abc\n");
  expectRun(saved, 0);
  expectRun(run({"read", account}), 0, "abc");
  expectRun(run({"delete", account}), 0);
  expectRun(run({"read", account}), 3);
  expectRun(run({"delete", account}), 0);  // deleting an absent item succeeds
}

// Only the suffix and the absence of a slash are checked, so the bare suffix, upper case before
// it, spaces and combining marks all pass.
TEST(AccountCredentials, SuffixAloneAndUnusualHostsAreAccepted) {
  for (const std::string account :
       {".supabase.co", "UPPER.supabase.co", " spaced .supabase.co", "e\u0301.supabase.co"}) {
    SCOPED_TRACE(account);
    expectRun(run({"save", account}, "s\n"), 0);
    expectRun(run({"read", account}), 0, "s");
    // Deleting at the end leaves none of these fixed accounts behind for the next run.
    expectRun(run({"delete", account}), 0);
  }
}

// Accounts match exactly, so names differing only in case hold two secrets. Both are saved on each
// run, so an item left by an earlier run is replaced, not read.
TEST(AccountCredentials, HostNamesDifferingInCaseAreTwoItems) {
  const std::string lower = "casefold.supabase.co";
  const std::string upper = "CASEFOLD.supabase.co";
  expectRun(run({"save", lower}, "lower\n"), 0);
  expectRun(run({"save", upper}, "upper\n"), 0);
  expectRun(run({"read", lower}), 0, "lower");
  expectRun(run({"read", upper}), 0, "upper");
}

// Every word but the exact lowercase save and delete falls through to a read: it returns the
// stored secret and leaves the input unread.
TEST(AccountCredentials, CommandsAreComparedWithCaseSignificant) {
  const std::string account = uniqueHost();
  expectRun(run({"save", account}, "kept\n"), 0);
  for (const std::string word : {"Save", "SAVE", "Delete", "status", "", "read", "anything", " delete"}) {
    SCOPED_TRACE(word);
    const ProgramRun read = run({word, account}, "changed\n");
    expectRun(read, 0, "kept");
    EXPECT_EQ(read.inputLeftUnread, "changed\n");
  }
}

// The tool looks only at the command and the account; any later argument never reaches a keystore
// call.
TEST(AccountCredentials, ArgumentsAfterTheAccountAreIgnored) {
  const std::string account = uniqueHost();
  expectRun(run({"save", account, "extra"}, "x\n"), 0);
  expectRun(run({"read", account, "other.supabase.co"}), 0, "x");
}

// A line to save and what a read should then return.
struct LineCase {
  const char* name;
  std::string line;
  std::string stored;  // empty: refused with 2
};

// Names a case by its name in gtest messages instead of printing its raw bytes.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class SecretLineTest : public ::testing::TestWithParam<LineCase> {};

// Storing previous first lets a refused line be shown to leave the item as it was.
TEST_P(SecretLineTest, StoresTheFirstLineAsRead) {
  const LineCase& c = GetParam();
  // The case name makes the account, so each case has an item of its own.
  const std::string account = std::string(c.name) + ".supabase.co";
  expectRun(run({"save", account}, "previous\n"), 0);
  const ProgramRun saved = run({"save", account}, c.line);
  if (c.stored.empty()) {
    expectRun(saved, 2);
    expectRun(run({"read", account}), 0, "previous");  // nothing changed
  } else {
    expectRun(saved, 0);
    expectRun(run({"read", account}), 0, c.stored);
  }
}

using namespace std::string_literals;

// A single line feed or CR LF ends the line and is dropped; a lone CR, or one before CR LF, stays;
// nothing else is trimmed; ill-formed bytes are repaired; an empty line or no input is refused.
// The s literals keep the embedded zero byte in the nul case.
INSTANTIATE_TEST_SUITE_P(
    Lines, SecretLineTest,
    ::testing::Values(LineCase{"plain", "abc\n", "abc"}, LineCase{"crlf", "abc\r\n", "abc"},
                      LineCase{"lonecr", "abc\r", "abc\r"}, LineCase{"twocr", "abc\r\r\n", "abc\r"},
                      LineCase{"onespace", " \n", " "}, LineCase{"spacesaround", "  a b \t\n", "  a b \t"},
                      LineCase{"illformed",
                               "a\xFF"
                               "b\n",
                               "a\xEF\xBF\xBD"
                               "b"},
                      LineCase{"nul", "a\0b\n"s, "a\0b"s}, LineCase{"firstlineonly", "one\ntwo\n", "one"},
                      // Placeholders that a password manager could fill in on the way out.
                      LineCase{"placeholders", "{TITLE}{USERNAME}{PASSWORD}\n",
                               "{TITLE}{USERNAME}{PASSWORD}"},
                      LineCase{"nofeed", "last", "last"}, LineCase{"empty", "\n", ""},
                      LineCase{"crlfonly", "\r\n", ""}, LineCase{"noinput", "", ""}),
    [](const auto& param) { return std::string(param.param.name); });

// A closed standard input and /dev/null both give no line, so save ends with 2, and the read shows
// nothing was stored.
TEST(AccountCredentials, ClosedOrEmptyStandardInputIsRefused) {
  const std::string account = uniqueHost();
  expectRun(run({"save", account}, "", StandardInput::closed), 2);
  expectRun(run({"save", account}, "", StandardInput::devNull), 2);
  expectRun(run({"read", account}), 3);
}

// Each character is saved 15,999 and 16,000 times; every one counts as one character, so the limit
// falls at the same count whatever its byte length.
TEST(AccountCredentials, LengthLimitCountsCharactersNotBytes) {
  struct Case {
    const char* character;
    int count;
    bool stored;
  };
  const std::string account = uniqueHost();
  for (const Case& c : {Case{"a", 15'999, true}, Case{"a", 16'000, false}, Case{"\U0001F600", 15'999, true},
                        Case{"\U0001F600", 16'000, false}, Case{"e\u0301", 15'999, true},
                        Case{"e\u0301", 16'000, false}, Case{"\U0001F1E9\U0001F1EA", 15'999, true}}) {
    SCOPED_TRACE(std::string(c.character) + " x " + std::to_string(c.count));
    const std::string secret = repeat(c.character, c.count);
    // Deleting first means a refused save leaves the account empty, which the read ending with 3
    // then shows.
    expectRun(run({"delete", account}), 0);
    expectRun(run({"save", account}, secret + "\n"), c.stored ? 0 : 2);
    if (c.stored) {
      expectRun(run({"read", account}), 0, secret);
    } else {
      expectRun(run({"read", account}), 3);
    }
  }
}

// A second save replaces the item instead of adding one: the search output is expected to hold
// exactly one '[', that is one item.
TEST(AccountCredentials, SecondSaveReplacesTheFirst) {
  const std::string account = uniqueHost();
  expectRun(run({"save", account}, "first\n"), 0);
  expectRun(run({"save", account}, "second\n"), 0);
  expectRun(run({"read", account}), 0, "second");
  ProgramOptions search;
  search.arguments = {"search", "--all", "service", "local.zorbel.accounts", "account", account};
  const ProgramRun items = runProgram("/usr/bin/secret-tool", search);
  EXPECT_EQ(std::count(items.out.begin(), items.out.end(), '['), 1) << items.out;
}

// An item under another service with the same account stays invisible to this tool, and saving
// here leaves that item's data as it was.
TEST(AccountCredentials, NeverSeesTheApiKeyProgramsItemsNorTheyItems) {
  const std::string account = uniqueHost();
  test_support::runCommand(
      {"sh", "-c",
       "printf other | secret-tool store --label=x service local.zorbel.credentials account " + account});
  expectRun(run({"read", account}), 3);
  expectRun(run({"save", account}, "mine\n"), 0);
  ProgramOptions lookup;
  lookup.arguments = {"lookup", "service", "local.zorbel.credentials", "account", account};
  EXPECT_EQ(runProgram("/usr/bin/secret-tool", lookup).out, "other");
}

// A session bus address that cannot exist makes every command end with 1 and say nothing, and the
// run must end within three seconds.
TEST(AccountCredentials, NoBusIsFailureAndSilence) {
  for (const std::string command : {"read", "save", "delete"}) {
    ProgramOptions options;
    options.arguments = {command, host};
    options.input = "secret\n";
    options.environment = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
    const ProgramRun failed = runProgram(program, options);
    expectRun(failed, 1);
    EXPECT_LT(failed.elapsed, std::chrono::seconds(3));  // no wait on a timeout
  }
}

// With the keyring locked, each command touching a stored or new item ends with 1 and changes
// nothing, while a lookup of a missing account still gives 3.
TEST(LockedKeyring, EveryCommandFailsSilentlyAndChangesNothing) {
  expectRun(run({"save", host}, "stored before\n"), 0);
  test_support::lockTestKeyring();
  expectRun(run({"read", host}), 1);
  expectRun(run({"save", host}, "changed\n"), 1);
  expectRun(run({"delete", host}), 1);
  expectRun(run({"save", "new.supabase.co"}, "new\n"), 1);
  expectRun(run({"read", "missing.supabase.co"}), 3);
}

}  // namespace
}  // namespace zorbel
