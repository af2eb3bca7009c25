// The flow of ZorbelAccountCredentials, run in this process against the
// recording stand-in for the item functions (recording_item_services.h): one
// table of command lines, standard input, stored items and scripted keystore
// failures, with the exit status, the exact bytes of standard output and
// standard error, how much of standard input was read, and every item
// function call the run made.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "account_credential_tool.h"
#include "recording_item_services.h"

namespace zorbel {
namespace {

using test_support::RecordedCall;
using test_support::StoredItem;

// Must equal the service the tool queries, since every expected call and stored item below is
// keyed by it; with another value each lookup would expect a different item than the one the tool
// asks for.
constexpr std::string_view service = "local.zorbel.accounts";
// Both hosts end with the suffix and hold no slash, so they pass the account check. otherHost is
// stored beside host in several rows to show that a request touches only the item of the account
// it names.
const std::string host = "project.supabase.co";
const std::string otherHost = "other.supabase.co";

// Expected record of a data lookup. readSecret makes only this kind, so each read row lists
// exactly one of these.
RecordedCall lookup(const std::string& account) {
  return test_support::lookupCall(service, account, kSecReturnData);
}
// Expected update call carrying the secret. In every save row of the table the first call is an
// update, and a row whose item already exists stops there.
RecordedCall update(const std::string& account, std::string_view secret) {
  return test_support::updateCall(service, account, secret);
}
RecordedCall add(const std::string& account, std::string_view secret) {
  return test_support::addCall(service, account, secret);
}
// Expected delete call. deleteSecret makes one whether or not the item exists, and both outcomes
// count as success.
RecordedCall remove(const std::string& account) { return test_support::deleteCall(service, account); }
// An item present before the run, filed under the tool's service and the given account, with the
// secret as its data.
StoredItem stored(const std::string& account, std::string_view secret) {
  return {std::string(service), account, secureBytesOf(secret)};
}

// A new secret is saved by an update that finds nothing, then an add.
std::vector<RecordedCall> saveNew(const std::string& account, std::string_view secret) {
  // Used where no item for the account exists beforehand, and also where a scripted failure hits
  // the add, since the update is still made first.
  return {update(account, secret), add(account, secret)};
}

// Concatenates text the given number of times; zero or a negative count gives an empty string.
std::string repeated(std::string_view text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

// The save limit counts this as one character, so 15,999 of them are 47,997 bytes and are still
// accepted, as the rows below show.
const std::string eAcute = "e\xCC\x81";           // e and U+0301: one character of three bytes
// Placed just before the suffix's dot, it joins that dot into one character, so the account no
// longer ends with the suffix counted in characters and is refused with 2.
const std::string arabicNumberSign = "\xD8\x80";  // U+0600, joins the character after it
// What a saved line holds in place of ill-formed input, as the repair row shows.
const std::string replacement = "\xEF\xBF\xBD";
// Bytes no program stores, handed back as they are.
const std::string rawSecret("\0\xFF secret\r\n\n", 12);

// One row of the table. Fields left empty expect empty output, no calls and no stored items;
// consumed left empty skips the check of how much input was read.
struct Case {
  const char* what = "";
  std::vector<std::string> arguments = {};  // after the program name
  std::string input = {};                   // standard input, a file
  std::optional<long long> consumed = {};   // bytes of standard input read (none: not checked)
  std::vector<StoredItem> stored = {};      // the items before the run
  std::vector<OSStatus> script = {};        // statuses of the first calls, in order, instead of the items'
  // The expected exit status as an int, as the tool's branches line up with the rows: 0 success, 1
  // failure, 2 invalid input, 3 item not found.
  int status = -1;
  std::string out = {};
  // Every row leaves this empty: the tool writes nothing to standard error in any path.
  std::string err = {};
  // Every item function call, in order; a refused command line or refused line makes none.
  std::vector<RecordedCall> calls = {};
};

// Rows are grouped by what decides them: the command line, reading, saving and deleting.
std::vector<Case> cases() {
  // 15,999 one-byte characters, the most maximumSecretLength admits; the row with one more
  // character ends with 2 and makes no calls.
  const std::string longest = repeated("a", 15'999);
  // The same count of three-byte characters, to show the limit counts characters: 47,997 bytes
  // pass, yet one more character is refused.
  const std::string longestOfClusters = repeated(eAcute, 15'999);
  // consumed is 0 for every refused command line and every read or delete, since only save reads
  // standard input; for a save it counts the line and its line feed, so secret\n is 7. The two
  // over-limit rows leave it unset, so how far the reader gets before refusing is not checked.
  return {
      // The command line: the host name ends with .supabase.co and holds no /.
      {.what = "no arguments", .arguments = {}, .input = "secret\n", .consumed = 0, .status = 2},
      {.what = "no host", .arguments = {"read"}, .consumed = 0, .status = 2},
      {.what = "save without a host", .arguments = {"save"}, .input = "secret\n", .consumed = 0, .status = 2},
      {.what = "another domain", .arguments = {"read", "project.supabase.com"}, .consumed = 0, .status = 2},
      {.what = "suffix in upper case",
       .arguments = {"read", "project.SUPABASE.CO"},
       .consumed = 0,
       .status = 2},
      {.what = "suffix without its dot", .arguments = {"delete", "supabase.co"}, .consumed = 0, .status = 2},
      {.what = "a slash",
       .arguments = {"save", "a/b.supabase.co"},
       .input = "secret\n",
       .consumed = 0,
       .status = 2},
      {.what = "a trailing slash", .arguments = {"read", "project.supabase.co/"}, .consumed = 0, .status = 2},
      {.what = "the suffix's dot joined to the character before",
       .arguments = {"read", "project" + arabicNumberSign + ".supabase.co"},
       .consumed = 0,
       .status = 2},
      {.what = "the suffix alone is a host",
       .arguments = {"read", ".supabase.co"},
       .consumed = 0,
       .stored = {stored(".supabase.co", "s")},
       .status = 0,
       .out = "s",
       .calls = {lookup(".supabase.co")}},
      {.what = "host names differ in case",
       .arguments = {"read", "Project.supabase.co"},
       .consumed = 0,
       .stored = {stored(host, "secret")},
       .status = 3,
       .calls = {lookup("Project.supabase.co")}},
      {.what = "a host with a space",
       .arguments = {"read", " project.supabase.co"},
       .consumed = 0,
       .stored = {stored(host, "secret")},
       .status = 3,
       .calls = {lookup(" project.supabase.co")}},

      // Reading: every command but save and delete, the bytes as stored.
      {.what = "read",
       .arguments = {"read", host},
       .consumed = 0,
       .stored = {stored(host, "secret"), stored(otherHost, "other")},
       .status = 0,
       .out = "secret",
       .calls = {lookup(host)}},
      {.what = "read of raw bytes",
       .arguments = {"read", host},
       .consumed = 0,
       .stored = {stored(host, rawSecret)},
       .status = 0,
       .out = rawSecret,
       .calls = {lookup(host)}},
      {.what = "read of a missing secret",
       .arguments = {"read", host},
       .consumed = 0,
       .stored = {stored(otherHost, "other")},
       .status = 3,
       .calls = {lookup(host)}},
      {.what = "read of an item with empty data",
       .arguments = {"read", host},
       .consumed = 0,
       .stored = {stored(host, "")},
       .status = 3,
       .calls = {lookup(host)}},
      {.what = "read from a locked keyring",
       .arguments = {"read", host},
       .consumed = 0,
       .stored = {stored(host, "secret")},
       .script = {errSecInteractionNotAllowed},
       .status = 1,
       .calls = {lookup(host)}},
      {.what = "read without a Secret Service",
       .arguments = {"read", host},
       .consumed = 0,
       .script = {errSecNotAvailable},
       .status = 1,
       .calls = {lookup(host)}},
      {.what = "status is a read",
       .arguments = {"status", host},
       .consumed = 0,
       .stored = {stored(host, "secret")},
       .status = 0,
       .out = "secret",
       .calls = {lookup(host)}},
      {.what = "an empty command is a read",
       .arguments = {"", host},
       .consumed = 0,
       .status = 3,
       .calls = {lookup(host)}},
      {.what = "Save is a read and reads no input",
       .arguments = {"Save", host},
       .input = "new\n",
       .consumed = 0,
       .stored = {stored(host, "secret")},
       .status = 0,
       .out = "secret",
       .calls = {lookup(host)}},
      {.what = "DELETE is a read",
       .arguments = {"DELETE", host},
       .consumed = 0,
       .stored = {stored(host, "secret")},
       .status = 0,
       .out = "secret",
       .calls = {lookup(host)}},
      {.what = "arguments beyond the host are ignored",
       .arguments = {"read", host, "other.supabase.co"},
       .consumed = 0,
       .stored = {stored(host, "secret")},
       .status = 0,
       .out = "secret",
       .calls = {lookup(host)}},

      // Saving: the first line as it is, 1 to 15,999 characters.
      {.what = "save",
       .arguments = {"save", host},
       .input = "secret\n",
       .consumed = 7,
       .status = 0,
       .calls = saveNew(host, "secret")},
      {.what = "save without a line feed",
       .arguments = {"save", host},
       .input = "secret",
       .consumed = 6,
       .status = 0,
       .calls = saveNew(host, "secret")},
      {.what = "no trimming",
       .arguments = {"save", host},
       .input = " \tsecret \r\r\n",
       .consumed = 12,
       .status = 0,
       .calls = saveNew(host, " \tsecret \r")},
      {.what = "only the first line",
       .arguments = {"save", host},
       .input = "first\nsecond\n",
       .consumed = 6,
       .status = 0,
       .calls = saveNew(host, "first")},
      {.what = "ill-formed UTF-8 stored repaired",
       .arguments = {"save", host},
       .input = "a\xFF"
                "b\n",
       .consumed = 4,
       .status = 0,
       .calls = saveNew(host, "a" + replacement + "b")},
      {.what = "one character",
       .arguments = {"save", host},
       .input = "x\n",
       .consumed = 2,
       .status = 0,
       .calls = saveNew(host, "x")},
      {.what = "empty line", .arguments = {"save", host}, .input = "\nsecret\n", .consumed = 1, .status = 2},
      {.what = "empty line of CR LF",
       .arguments = {"save", host},
       .input = "\r\nsecret\n",
       .consumed = 2,
       .status = 2},
      {.what = "no input", .arguments = {"save", host}, .input = "", .consumed = 0, .status = 2},
      {.what = "15,999 characters",
       .arguments = {"save", host},
       .input = longest + "\n",
       .consumed = 16'000,
       .status = 0,
       .calls = saveNew(host, longest)},
      {.what = "16,000 characters", .arguments = {"save", host}, .input = longest + "a\n", .status = 2},
      {.what = "15,999 characters of three bytes",
       .arguments = {"save", host},
       .input = longestOfClusters + "\n",
       .consumed = 47'998,
       .status = 0,
       .calls = saveNew(host, longestOfClusters)},
      {.what = "16,000 characters of three bytes",
       .arguments = {"save", host},
       .input = longestOfClusters + eAcute + "\n",
       .status = 2},
      {.what = "a stored secret is updated",
       .arguments = {"save", host},
       .input = "new\n",
       .consumed = 4,
       .stored = {stored(host, "old"), stored(otherHost, "other")},
       .status = 0,
       .calls = {update(host, "new")}},
      {.what = "save to a locked keyring",
       .arguments = {"save", host},
       .input = "secret\n",
       .consumed = 7,
       .script = {errSecInteractionNotAllowed},
       .status = 1,
       .calls = {update(host, "secret")}},
      {.what = "save with no collection to add to",
       .arguments = {"save", host},
       .input = "secret\n",
       .consumed = 7,
       .script = {errSecItemNotFound, errSecNoDefaultKeychain},
       .status = 1,
       .calls = saveNew(host, "secret")},
      {.what = "a refused line touches no stored secret",
       .arguments = {"save", host},
       .input = "\n",
       .consumed = 1,
       .stored = {stored(host, "old")},
       .status = 2},

      // Deleting: absent is done too.
      {.what = "delete",
       .arguments = {"delete", host},
       .input = "secret\n",
       .consumed = 0,
       .stored = {stored(host, "secret"), stored(otherHost, "other")},
       .status = 0,
       .calls = {remove(host)}},
      {.what = "delete of a missing secret",
       .arguments = {"delete", host},
       .consumed = 0,
       .stored = {stored(otherHost, "other")},
       .status = 0,
       .calls = {remove(host)}},
      {.what = "delete on a locked keyring",
       .arguments = {"delete", host},
       .consumed = 0,
       .stored = {stored(host, "secret")},
       .script = {errSecInteractionNotAllowed},
       .status = 1,
       .calls = {remove(host)}},
      {.what = "delete on a failing keystore",
       .arguments = {"delete", host},
       .consumed = 0,
       .script = {errSecInternalComponent},
       .status = 1,
       .calls = {remove(host)}},
  };
}

// All rows run in one test; SCOPED_TRACE puts the row's what text into any failure message so the
// failing row can be found.
TEST(AccountCredentialFlow, EveryCaseOfTheTable) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    // The program name goes first because runAccountCredentialTool takes the command from index 1
    // and the account from index 2.
    std::vector<std::string> arguments{"ZorbelAccountCredentials"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    // The lambda turns the ExitStatus into an int so it compares directly with the row's status.
    test_support::expectFlowRun(c, [&] { return static_cast<int>(runAccountCredentialTool(arguments)); });
  }
}

}  // namespace
}  // namespace zorbel
