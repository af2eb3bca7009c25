// The keyring's owner's side of the three programs, end to end on each provider: the content type a
// saved key carries and where KeePassXC keeps it, a key changed by hand, keys that round-trip byte for
// byte, an item with an empty secret, saves of one new item at once, status on a locked keyring, an
// item of another program with the same service and account, a provider killed right after a save,
// what items are called (label, attributes, KeePassXC's Username field, Python's keyring library
// finding them, an earlier version's item renamed on its next save), and screenshots of the
// provider's own window showing a saved key. Runs inside
// scripts/with-private-keyring; which groups apply to which provider is chosen by the CTest entries
// (tests/providers/CMakeLists.txt).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "item_names.h"
#include "program_run.h"
#include "provider_programs.h"

namespace zorbel {
namespace {

using namespace std::chrono_literals;
using test_support::DialogAnswer;
using test_support::ProgramOptions;
using test_support::ProgramRun;
using test_support::runProgram;

using test_support::accounts;
using test_support::fromHex;
using test_support::groq;
using test_support::ItemName;
using test_support::itemOf;
using test_support::provider;
const std::string secretProbe = ZORBEL_SECRET_PROBE;
const std::string providerControl = ZORBEL_SCRIPTS "/private-keyring-provider";

constexpr const char* textPlain = "text/plain";
constexpr const char* octetStream = "application/octet-stream";

ProgramRun run(const std::string& program, std::vector<std::string> arguments, std::string input = "",
               std::chrono::milliseconds timeout = 90s) {
  return test_support::runAsHost(program, std::move(arguments), std::move(input), timeout);
}

// A command of the system (secret-tool, keepassxc-cli, xdotool, ...).
ProgramRun tool(const std::string& name, std::vector<std::string> arguments, std::string input = "") {
  return run(name.find('/') == std::string::npos ? "/usr/bin/" + name : name, std::move(arguments),
             std::move(input), 60s);
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr)
    throw std::runtime_error(std::string(name) + " is not set: run inside scripts/with-private-keyring");
  return value;
}

std::string keyringPassword() {
  std::ifstream file(environment("PRIVATE_KEYRING_PASSWORD_FILE"));
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// What any other client of the keyring gets for an item: its content type
// and its bytes, through a plain session (tests/support/secret_probe).
struct StoredSecret {
  std::string path;
  std::string contentType;
  std::string bytes;
};

std::vector<StoredSecret> storedSecrets(const ItemName& name) {
  const ProgramRun probe =
      tool(secretProbe, {"secrets", "service=" + name.service, "account=" + name.account});
  if (probe.exitStatus != 0) throw std::runtime_error("secret_probe secrets: " + probe.err);
  std::vector<StoredSecret> found;
  std::istringstream lines(probe.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t first = line.find('\t'), second = line.find('\t', first + 1);
    found.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1),
                     fromHex(line.substr(second + 1))});
  }
  return found;
}

// Every item matching the service and account, locked or not.
std::size_t itemCount(const ItemName& name) {
  const ProgramRun probe = tool(secretProbe, {"items", "service=" + name.service, "account=" + name.account});
  if (probe.exitStatus != 0) throw std::runtime_error("secret_probe items: " + probe.err);
  std::size_t lines = 0;
  for (const char c : probe.out) lines += c == '\n' ? 1 : 0;
  return lines;
}

// scripts/private-keyring-provider: stop, kill or start the provider on its own files.
void controlProvider(const std::string& action) {
  const ProgramRun control = tool(providerControl, {action});
  if (control.exitStatus != 0)
    throw std::runtime_error("private-keyring-provider " + action + ": " + control.err);
}

// The KeePassXC database file with-private-keyring made, as keepassxc-cli reads it.
std::filesystem::path keepassDatabase() {
  return std::filesystem::path(environment("HOME")) / "Passwords.kdbx";
}

// The label a person sees for an item the programs saved: what the secret
// is, the product's name, and the account (a Supabase host without
// ".supabase.co").
std::string labelOf(const ItemName& name) {
  if (name.service == "local.zorbel.accounts") {
    return "Zorbel Supabase secret: " + name.account.substr(0, name.account.size() - 12);
  }
  return "Zorbel API key: " + name.account;
}

// The label earlier versions gave their items.
std::string earlierLabelOf(const ItemName& name) { return name.account + " (" + name.service + ")"; }

// The database's entry for an item: its title is the item's label.
std::string keepassEntry(const ItemName& name) { return "Secret Service/" + labelOf(name); }

struct KeepassEntry {
  bool found = false;
  std::string password;
  std::string attachments;  // what keepassxc-cli lists after "Attachments:"
};

KeepassEntry readKeepassEntry(const ItemName& name) {
  const ProgramRun show = tool("keepassxc-cli",
                               {"show", "-q", "-s", "--show-attachments", "-a", "Password",
                                keepassDatabase().string(), keepassEntry(name)},
                               keyringPassword() + "\n");
  KeepassEntry entry;
  entry.found = show.exitStatus == 0;
  if (!entry.found) return entry;
  // The Password line, then the attachments, each on lines of its own.
  const std::size_t attachments = show.out.find("\nAttachments:");
  const std::string password = show.out.substr(0, attachments);
  entry.password = password.substr(0, password.find('\n'));
  if (attachments != std::string::npos) entry.attachments = show.out.substr(attachments + 13);
  return entry;
}

using FileTime = std::filesystem::file_time_type;

FileTime modified(const std::filesystem::path& path) { return std::filesystem::last_write_time(path); }

// KeePassXC writes its database a moment after a change: waits, up to 10 s,
// for the file to be newer than it was.
bool databaseWrittenSince(FileTime before) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (modified(keepassDatabase()) != before) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// ---------------------------------------------------------------------------
// a, d: content type and bytes of each key as the provider keeps it.

struct KeyCase {
  std::string what;
  std::string program;
  std::vector<std::string> arguments;  // of the save; the read takes the same account
  std::string input;                   // the save's standard input
  std::string stored;                  // the bytes the item holds
  bool plain;                          // kept byte for byte as text/plain by every provider
};

const std::vector<KeyCase>& keyCases() {
  using namespace std::string_literals;
  static const std::vector<KeyCase> cases = {
      {"ASCII key", groq, {"save"}, "gsk_plain-text-key-0123\n", "gsk_plain-text-key-0123", true},
      {"non-ASCII UTF-8", accounts, {"save", "utf8.supabase.co"}, "ключ ünïcode €\n", "ключ ünïcode €", true},
      {"ill-formed UTF-8 stored with U+FFFD",
       provider,
       {"save", "claude"},
       "sk-\xff-ill-formed-0123\n",
       "sk-\xef\xbf\xbd-ill-formed-0123",
       true},
      {"a NUL byte", accounts, {"save", "nul.supabase.co"}, "a\0b-after-nul\n"s, "a\0b-after-nul"s, false},
      {"a placeholder",
       provider,
       {"save", "openai"},
       "sk-{TITLE}-placeholder-0123\n",
       "sk-{TITLE}-placeholder-0123",
       false},
      {"a field reference's look",
       accounts,
       {"save", "ref.supabase.co"},
       "{REF:not a reference}\n",
       "{REF:not a reference}",
       false},
      {"a lone brace", accounts, {"save", "brace.supabase.co"}, "brace { alone\n", "brace { alone", false},
      {"a tab", accounts, {"save", "tab.supabase.co"}, "tab\there\n", "tab\there", false},
      {"an escape", accounts, {"save", "escape.supabase.co"}, "esc\x1b[0m\n", "esc\x1b[0m", false},
      {"a DEL", accounts, {"save", "del.supabase.co"}, "del\x7fhere\n", "del\x7fhere", false},
      {"a carriage return inside", accounts, {"save", "cr.supabase.co"}, "cr\rinside\n", "cr\rinside", false},
  };
  return cases;
}

std::vector<std::string> readArguments(const KeyCase& c) {
  std::vector<std::string> arguments = c.arguments;
  arguments.at(0) = "read";
  return arguments;
}

class OwnerView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const KeyCase& c : keyCases()) {
      const ProgramRun saved = run(c.program, c.arguments, c.input);
      ASSERT_EQ(saved.exitStatus, 0) << c.what << ": " << saved.err;
    }
  }
};

// A text key is text/plain, so that KeePassXC shows it in the Password
// field and KWallet under "Passwords"; anything a provider would not keep
// byte for byte as text is application/octet-stream. gnome-keyring keeps no
// content type and reports text/plain for every secret.
TEST_F(OwnerView, ContentTypeAsTheProviderReportsIt) {
  const bool keepsTypes = test_support::testKeyringProvider() != "gnome-keyring";
  for (const KeyCase& c : keyCases()) {
    SCOPED_TRACE(c.what);
    const std::vector<StoredSecret> stored = storedSecrets(itemOf(c.program, c.arguments));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].contentType, c.plain || !keepsTypes ? textPlain : octetStream);
    EXPECT_EQ(stored[0].bytes, c.stored) << "as any client gets it";
  }
}

TEST_F(OwnerView, EveryKeyReadBackByteForByte) {
  for (const KeyCase& c : keyCases()) {
    SCOPED_TRACE(c.what);
    const ProgramRun read = run(c.program, readArguments(c));
    EXPECT_EQ(read.exitStatus, 0) << read.err;
    EXPECT_EQ(read.out, c.stored);
  }
}

// A key saved as text over an item that was saved with a brace (octet-stream)
// becomes text; one saved with a brace over a text one becomes octet-stream.
TEST_F(OwnerView, AKeyChangesTypeWithItsNextSave) {
  const bool keepsTypes = test_support::testKeyringProvider() != "gnome-keyring";
  const ItemName openai = itemOf(provider, {"save", "openai"});
  ASSERT_EQ(run(provider, {"save", "openai"}, "sk-now-plain-text-0123\n").exitStatus, 0);
  std::vector<StoredSecret> stored = storedSecrets(openai);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].contentType, textPlain);
  EXPECT_EQ(stored[0].bytes, "sk-now-plain-text-0123");
  ASSERT_EQ(run(provider, {"save", "openai"}, "sk-{USERNAME}-again-0123\n").exitStatus, 0);
  stored = storedSecrets(openai);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].contentType, keepsTypes ? octetStream : textPlain);
  EXPECT_EQ(stored[0].bytes, "sk-{USERNAME}-again-0123");
  EXPECT_EQ(run(provider, {"read", "openai"}).out, "sk-{USERNAME}-again-0123");
}

// ---------------------------------------------------------------------------
// b: where KeePassXC keeps the key, read from its database file.

TEST(KeepassDatabase, TextKeyIsInThePasswordFieldWithNoAttachment) {
  const ItemName item = itemOf(groq, {"save"});
  const FileTime before = modified(keepassDatabase());
  ASSERT_EQ(run(groq, {"save"}, "gsk_in-the-password-field-0123\n").exitStatus, 0);
  ASSERT_TRUE(databaseWrittenSince(before)) << "KeePassXC did not write its database";
  const KeepassEntry entry = readKeepassEntry(item);
  ASSERT_TRUE(entry.found) << keepassEntry(item);
  EXPECT_EQ(entry.password, "gsk_in-the-password-field-0123");
  EXPECT_EQ(entry.attachments.find("FDO_SECRETS_DATA"), std::string::npos) << entry.attachments;
}

TEST(KeepassDatabase, OctetStreamItemBecomesAPlainPasswordOnItsNextSave) {
  const ItemName item = itemOf(provider, {"save", "openai"});
  FileTime before = modified(keepassDatabase());
  ASSERT_EQ(run(provider, {"save", "openai"}, "sk-{TITLE}-first-0123\n").exitStatus, 0);
  ASSERT_TRUE(databaseWrittenSince(before));
  KeepassEntry entry = readKeepassEntry(item);
  ASSERT_TRUE(entry.found) << keepassEntry(item);
  EXPECT_EQ(entry.password, "") << "a brace is kept out of the Password field";
  EXPECT_NE(entry.attachments.find("FDO_SECRETS_DATA"), std::string::npos) << entry.attachments;

  before = modified(keepassDatabase());
  ASSERT_EQ(run(provider, {"save", "openai"}, "sk-plain-second-0123\n").exitStatus, 0);
  ASSERT_TRUE(databaseWrittenSince(before));
  entry = readKeepassEntry(item);
  ASSERT_TRUE(entry.found);
  EXPECT_EQ(entry.password, "sk-plain-second-0123");
  EXPECT_EQ(entry.attachments.find("FDO_SECRETS_DATA"), std::string::npos) << entry.attachments;
  EXPECT_EQ(run(provider, {"read", "openai"}).out, "sk-plain-second-0123");
}

// KeePassXC refuses any secret holding a field reference ({REF:P@I:...}),
// whatever its content type, and only once it has made the entry: such a key
// cannot be kept there. The save says the keyring refused it, and the empty
// entry KeePassXC leaves behind holds no key.
TEST(KeepassDatabase, AKeyHoldingAFieldReferenceIsRefused) {
  const ProgramRun saved = run(accounts, {"save", "ref.supabase.co"}, "x{REF:P@I:0123456789ABCDEF}\n");
  EXPECT_EQ(saved.exitStatus, 1);
  const ProgramRun read = run(accounts, {"read", "ref.supabase.co"});
  EXPECT_EQ(read.exitStatus, 3);
  EXPECT_EQ(read.out, "");
}

// ---------------------------------------------------------------------------
// c: a key its owner changed by hand is the one the programs return.

// KeePassXC quit, the entry's password changed in the database file with
// keepassxc-cli, KeePassXC opened again on that file.
TEST(HandEdited, KeepassPasswordFieldIsWhatReadReturns) {
  const ItemName item = itemOf(groq, {"save"});
  const FileTime before = modified(keepassDatabase());
  ASSERT_EQ(run(groq, {"save"}, "gsk_saved-by-the-program-0123\n").exitStatus, 0);
  ASSERT_TRUE(databaseWrittenSince(before));
  controlProvider("stop");
  const ProgramRun edit =
      tool("keepassxc-cli", {"edit", "-q", "-p", keepassDatabase().string(), keepassEntry(item)},
           keyringPassword() + "\ngsk_changed-by-hand-4567\n");
  ASSERT_EQ(edit.exitStatus, 0) << edit.err;
  ASSERT_EQ(readKeepassEntry(item).password, "gsk_changed-by-hand-4567");
  controlProvider("start");
  const ProgramRun read = run(groq, {"read"});
  EXPECT_EQ(read.exitStatus, 0) << read.err;
  EXPECT_EQ(read.out, "gsk_changed-by-hand-4567");
  const ProgramRun status = run(groq, {"status"});
  EXPECT_EQ(status.out, "saved\n");
}

// KeePassXC running, the entry's password changed in its own window as its
// owner would (scripts/private-keyring-edit, on the run's display): the
// provider writes the change to its database, and the next read returns it.
TEST(HandEditedInTheWindow, KeepassPasswordFieldIsWhatReadReturns) {
  const ItemName item = itemOf(groq, {"save"});
  const FileTime created = modified(keepassDatabase());
  ASSERT_EQ(run(groq, {"save"}, "gsk_saved-by-the-program-0123\n").exitStatus, 0);
  ASSERT_TRUE(databaseWrittenSince(created));
  ASSERT_EQ(readKeepassEntry(item).password, "gsk_saved-by-the-program-0123");
  const FileTime before = modified(keepassDatabase());
  ProgramOptions options;
  options.input = "gsk_changed-in-the-window-4567";
  options.timeout = 60s;
  const ProgramRun edit = runProgram(ZORBEL_SCRIPTS "/private-keyring-edit", options);
  ASSERT_EQ(edit.exitStatus, 0) << edit.err;
  ASSERT_TRUE(databaseWrittenSince(before)) << "KeePassXC did not write the edit to its database";
  EXPECT_EQ(readKeepassEntry(item).password, "gsk_changed-in-the-window-4567");
  const ProgramRun read = run(groq, {"read"});
  EXPECT_EQ(read.exitStatus, 0) << read.err;
  EXPECT_EQ(read.out, "gsk_changed-in-the-window-4567");
}

// KWallet running, the entry's password read and written with kwallet-query,
// the command-line side of KWalletManager's "Show Contents".
TEST(HandEdited, KWalletPasswordIsWhatReadReturns) {
  const ItemName item = itemOf(groq, {"save"});
  const std::string entry = labelOf(item);
  ASSERT_EQ(run(groq, {"save"}, "gsk_saved-by-the-program-0123\n").exitStatus, 0);
  const auto kwalletQuery = [&](const std::string& option, const std::string& input) {
    ProgramOptions options;
    options.arguments = {option, entry, "-f", "Secret Service", "kdewallet"};
    options.input = input;
    options.environment = {{"QT_QPA_PLATFORM", "offscreen"}};
    options.timeout = 30s;
    return runProgram("/usr/bin/kwallet-query", options);
  };
  const ProgramRun shown = kwalletQuery("-r", "");
  ASSERT_EQ(shown.exitStatus, 0) << shown.err;
  EXPECT_EQ(shown.out, "gsk_saved-by-the-program-0123\n") << "the owner sees the key as a password";
  const ProgramRun written = kwalletQuery("-w", "gsk_changed-by-hand-4567");
  ASSERT_EQ(written.exitStatus, 0) << written.err;
  const ProgramRun read = run(groq, {"read"});
  EXPECT_EQ(read.exitStatus, 0) << read.err;
  EXPECT_EQ(read.out, "gsk_changed-by-hand-4567");
}

// ---------------------------------------------------------------------------
// e: an item whose secret is empty holds no key.

TEST(EmptySecret, ReadsAsNoKey) {
  struct Case {
    std::string program;
    std::vector<std::string> read;
    std::string contentType;
  };
  const std::vector<Case> cases = {
      {groq, {"read"}, textPlain},
      {provider, {"read", "claude"}, octetStream},
      {accounts, {"read", "empty.supabase.co"}, textPlain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.read));
    const ItemName item = itemOf(c.program, c.read);
    // Made as another client would make it, with the programs' own attributes.
    const ProgramRun created =
        tool(secretProbe,
             {"create", item.account + " (" + item.service + ")", c.contentType, "service=" + item.service,
              "account=" + item.account, "xdg:schema=local.zorbel.GenericPassword"});
    ASSERT_EQ(created.exitStatus, 0) << created.err;
    const std::vector<StoredSecret> stored = storedSecrets(item);
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_EQ(stored[0].bytes, "");
    const ProgramRun read = run(c.program, c.read);
    EXPECT_EQ(read.exitStatus, 3) << read.err;
    EXPECT_EQ(read.out, "");
  }
}

// ---------------------------------------------------------------------------
// f: saves of the same new item at once, then deletes of it at once.

TEST(SavesAtOnce, OfOneNewItemAllEndAndLeaveOneItem) {
  for (const int count : {2, 4, 8}) {
    SCOPED_TRACE(std::to_string(count) + " at once");
    const std::string host = "at-once-" + std::to_string(count) + ".supabase.co";
    const ItemName item = itemOf(accounts, {"save", host});
    std::vector<std::future<ProgramRun>> saves;
    std::vector<std::string> secrets;
    for (int i = 0; i < count; ++i) secrets.push_back("secret number " + std::to_string(i));
    for (int i = 0; i < count; ++i) {
      saves.push_back(std::async(std::launch::async, [&, i] {
        return run(accounts, {"save", host}, secrets[i] + "\n", 60s);
      }));
    }
    for (auto& save : saves) {
      const ProgramRun saved = save.get();
      EXPECT_FALSE(saved.timedOut) << "a save still running after 60 s";
      EXPECT_EQ(saved.exitStatus, 0) << saved.err;
    }
    EXPECT_EQ(itemCount(item), 1u);
    const ProgramRun read = run(accounts, {"read", host});
    EXPECT_EQ(read.exitStatus, 0);
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), read.out), secrets.end()) << read.out;

    std::vector<std::future<ProgramRun>> deletes;
    for (int i = 0; i < count; ++i) {
      deletes.push_back(std::async(std::launch::async, [&] {
        return run(accounts, {"delete", host}, "", 60s);
      }));
    }
    for (auto& removal : deletes) {
      const ProgramRun removed = removal.get();
      EXPECT_FALSE(removed.timedOut) << "a delete still running after 60 s";
      EXPECT_EQ(removed.exitStatus, 0);
    }
    EXPECT_EQ(itemCount(item), 0u);
  }
}

// ---------------------------------------------------------------------------
// g: a locked gnome-keyring lists its items: status needs no dialog, read does.

TEST(LockedKeyringStatus, SavedWithoutADialogReadStillUnlocks) {
  ASSERT_EQ(run(groq, {"save"}, "gsk_kept-while-locked-0123\n").exitStatus, 0);
  ASSERT_EQ(run(provider, {"save", "claude"}, "sk-ant-kept-locked-0123\n").exitStatus, 0);
  test_support::lockTestKeyring();
  const std::string title = "Unlock Login Keyring";
  {
    auto windows = test_support::countWindows(title, 6s);
    // A dialog, should one come, is dismissed, so that it holds up nothing.
    auto person = test_support::answerDialog(title, 0s, DialogAnswer::escape, 6s);
    const ProgramRun groqStatus = run(groq, {"status"}, "", 30s);
    const ProgramRun claudeStatus = run(provider, {"status", "claude"}, "", 30s);
    EXPECT_FALSE(person.get().answered) << "a status showed an unlock dialog";
    EXPECT_EQ(groqStatus.exitStatus, 0);
    EXPECT_EQ(groqStatus.out, "saved\n");
    EXPECT_EQ(claudeStatus.exitStatus, 0);
    EXPECT_EQ(claudeStatus.out, "saved\n");
    EXPECT_EQ(windows.get(), 0) << "dialogs shown for a status";
  }
  {
    auto windows = test_support::countWindows(title, 8s);
    auto person = test_support::answerDialog(title, 1s, DialogAnswer::escape, 30s);
    const ProgramRun read = run(groq, {"read"});
    EXPECT_TRUE(person.get().answered) << "read showed no unlock dialog";
    EXPECT_EQ(read.exitStatus, 1);
    EXPECT_EQ(read.out, "");
    EXPECT_EQ(windows.get(), 1);
  }
  auto person = test_support::answerDialog(title, 1s, DialogAnswer::password, 30s);
  const ProgramRun read = run(groq, {"read"});
  EXPECT_TRUE(person.get().answered);
  EXPECT_EQ(read.exitStatus, 0);
  EXPECT_EQ(read.out, "gsk_kept-while-locked-0123");
}

// ---------------------------------------------------------------------------
// h: another program's item with the same service and account, stored after
// ours, does not hide ours.

TEST(OwnItemFirst, ReadReturnsTheProgramsOwnItem) {
  struct Case {
    std::string what;
    std::string program;
    std::vector<std::string> arguments;  // of the save
    std::string key;
    std::vector<std::string> foreign;  // the command that stores the other item
  };
  const std::string probe = secretProbe;
  const std::vector<Case> cases = {
      // secret-tool with an attribute of its own: libsecret replaces only an
      // item with all of the given attributes, so ours stays.
      {"secret-tool store",
       groq,
       {"save"},
       "gsk_ours-not-theirs-0123",
       {"secret-tool", "store", "--label=x", "service", "local.zorbel.credentials", "account", "groq",
        "application", "another-tool"}},
      // A CreateItem without replace, with no schema.
      {"CreateItem, no schema",
       provider,
       {"save", "openai"},
       "sk-ours-not-theirs-0123",
       {probe, "create", "x", textPlain, "service=local.zorbel.provider-credentials", "account=openai"}},
      // A CreateItem without replace, with libsecret's generic schema.
      {"CreateItem, another schema",
       accounts,
       {"save", "shared.supabase.co"},
       "ours, not theirs",
       {probe, "create", "x", textPlain, "service=local.zorbel.accounts", "account=shared.supabase.co",
        "xdg:schema=org.freedesktop.Secret.Generic"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ItemName item = itemOf(c.program, c.arguments);
    ASSERT_EQ(run(c.program, c.arguments, c.key + "\n").exitStatus, 0);
    const std::vector<std::string> arguments(c.foreign.begin() + 1, c.foreign.end());
    // secret-tool's session with KWallet fails now and then on KWallet's key
    // exchange quirks ("Client public key size is invalid"): the other
    // program tries again, as its user would.
    ProgramRun foreign = tool(c.foreign.front(), arguments, "their secret");
    for (int again = 0; again < 3 && foreign.exitStatus != 0; ++again) {
      foreign = tool(c.foreign.front(), arguments, "their secret");
    }
    ASSERT_EQ(foreign.exitStatus, 0) << foreign.err;
    ASSERT_EQ(itemCount(item), 2u) << "the other program's item is a second item";
    std::vector<std::string> read = c.arguments;
    read.at(0) = "read";
    const ProgramRun result = run(c.program, read);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, c.key);
  }
}

// ---------------------------------------------------------------------------
// i: the provider killed right after a save that ended 0, then started again
// on the same files.

struct CrashCase {
  std::string what;
  std::string program;
  std::vector<std::string> arguments;  // of the save
  std::string before;                  // saved earlier, left to reach the disk ("": none)
  std::string key;                     // the save right before the crash
};

const std::vector<CrashCase>& crashCases() {
  using namespace std::string_literals;
  static const std::vector<CrashCase> cases = {
      {"a new text key", groq, {"save"}, "", "gsk_new-then-crash-0123"},
      {"a changed text key",
       provider,
       {"save", "openai"},
       "sk-before-the-change-0123",
       "sk-changed-then-crash-0123"},
      {"a new binary secret", accounts, {"save", "crash.supabase.co"}, "", "nul\0then crash"s},
  };
  return cases;
}

std::string lineOf(const std::string& key) { return key + "\n"; }

std::vector<std::string> readOf(std::vector<std::string> arguments) {
  arguments.at(0) = "read";
  return arguments;
}

// gnome-keyring writes before the call returns, KWallet syncs its wallet
// before the save reports success: killed at once, nothing is lost.
TEST(ProviderKilled, RightAfterTheSaveTheKeyIsKept) {
  for (const CrashCase& c : crashCases()) {
    SCOPED_TRACE(c.what);
    if (!c.before.empty()) {
      ASSERT_EQ(run(c.program, c.arguments, lineOf(c.before)).exitStatus, 0);
    }
    const ProgramRun saved = run(c.program, c.arguments, lineOf(c.key));
    ASSERT_EQ(saved.exitStatus, 0) << saved.err;
    controlProvider("kill");
    controlProvider("start");
    const ProgramRun read = run(c.program, readOf(c.arguments));
    EXPECT_EQ(read.exitStatus, 0) << read.err;
    EXPECT_EQ(read.out, c.key);
  }
}

// KeePassXC writes its database about 0.25-0.3 s after a change (measured on
// 2.7.4): a crash within that time loses the change, and that window is
// KeePassXC's own. A second later the key is on disk.
TEST(ProviderKilled, ASecondAfterTheSaveTheKeyIsKept) {
  for (const CrashCase& c : crashCases()) {
    SCOPED_TRACE(c.what);
    if (!c.before.empty()) {
      ASSERT_EQ(run(c.program, c.arguments, lineOf(c.before)).exitStatus, 0);
      std::this_thread::sleep_for(1s);
    }
    const ProgramRun saved = run(c.program, c.arguments, lineOf(c.key));
    ASSERT_EQ(saved.exitStatus, 0) << saved.err;
    std::this_thread::sleep_for(1s);
    controlProvider("kill");
    controlProvider("start");
    const ProgramRun read = run(c.program, readOf(c.arguments));
    EXPECT_EQ(read.exitStatus, 0) << read.err;
    EXPECT_EQ(read.out, c.key);
  }
}

// ---------------------------------------------------------------------------
// k: what items are called, as a person and other programs know them: the
// label, the account where the provider shows a user name (KeePassXC's
// Username field), Python's keyring library reading a key by service and
// account, and an item saved by an earlier version, which gets all of it on
// its next save while another program's item keeps its own.

const std::string schema = "local.zorbel.GenericPassword";

// The attributes every item the programs save carries; a provider may list
// more (KeePassXC adds its entry's own fields).
std::map<std::string, std::string> storedAttributesOf(const ItemName& name) {
  return {{"service", name.service},
          {"account", name.account},
          {"username", name.account},
          {"UserName", name.account},
          {"xdg:schema", schema}};
}

::testing::AssertionResult hasAttributes(const test_support::ItemNames& item,
                                         const std::map<std::string, std::string>& expected) {
  for (const auto& [name, value] : expected) {
    const auto found = item.attributes.find(name);
    if (found == item.attributes.end()) return ::testing::AssertionFailure() << item.label << ": no " << name;
    if (found->second != value) {
      return ::testing::AssertionFailure() << item.label << ": " << name << " is " << found->second;
    }
  }
  return ::testing::AssertionSuccess();
}

// Debian's python3-keyring with its Secret Service backend chosen: what
// "keyring get SERVICE ACCOUNT" prints. Its session with KWallet fails now
// and then on KWallet's key exchange quirks: a traceback, or, when kwalletd
// misreads its public value (one that starts with 0xFF), a key decrypted
// with another key whose unchecked padding leaves it empty. The programs
// never store an empty key, and an absent key ends with 1 and says nothing:
// such a run is made again, as its user would.
ProgramRun pythonKeyringGet(const ItemName& name) {
  const std::vector<std::string> arguments{"-b", "keyring.backends.SecretService.Keyring", "get",
                                           name.service, name.account};
  ProgramRun get = tool("keyring", arguments);
  const auto failedSession = [](const ProgramRun& run) {
    return (run.exitStatus != 0 && !run.err.empty()) || (run.exitStatus == 0 && run.out == "\n");
  };
  for (int again = 0; again < 3 && failedSession(get); ++again) {
    get = tool("keyring", arguments);
  }
  return get;
}

// A field of the KeePassXC entry of an item, from its database file.
std::string keepassField(const ItemName& name, const std::string& field) {
  const ProgramRun show =
      tool("keepassxc-cli", {"show", "-q", "-s", "-a", field, keepassDatabase().string(), keepassEntry(name)},
           keyringPassword() + "\n");
  if (show.exitStatus != 0)
    throw std::runtime_error("keepassxc-cli show " + keepassEntry(name) + ": " + show.err);
  return show.out.substr(0, show.out.find('\n'));
}

// The entries of the wallet's "Secret Service" folder: KWallet files an
// item under its label.
std::vector<std::string> kwalletEntries() {
  ProgramOptions options;
  options.arguments = {"-l", "-f", "Secret Service", "kdewallet"};
  options.environment = {{"QT_QPA_PLATFORM", "offscreen"}};
  options.timeout = 30s;
  const ProgramRun list = runProgram("/usr/bin/kwallet-query", options);
  if (list.exitStatus != 0) throw std::runtime_error("kwallet-query -l: " + list.err);
  std::vector<std::string> entries;
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) entries.push_back(line);
  return entries;
}

struct NamedItem {
  std::string program;
  std::vector<std::string> save;  // the save's arguments; the read takes the same account
  std::string key;
};

const std::vector<NamedItem>& namedItems() {
  static const std::vector<NamedItem> items = {
      {provider, {"save", "openai"}, "sk-named-for-people-0123"},
      {provider, {"save", "claude"}, "sk-ant-named-for-people-0123"},
      {groq, {"save"}, "gsk_named-for-people-0123"},
      {accounts, {"save", "abcdefghijklmnopqrst.supabase.co"}, "a project's secret"},
  };
  return items;
}

TEST(ItemNames, ANewItemIsNamedForPeopleAndOtherPrograms) {
  const bool keepass = test_support::testKeyringProvider() == "keepassxc";
  for (const NamedItem& c : namedItems()) {
    const ItemName item = itemOf(c.program, c.save);
    SCOPED_TRACE(item.service + " " + item.account);
    const FileTime before = keepass ? modified(keepassDatabase()) : FileTime{};
    ASSERT_EQ(run(c.program, c.save, c.key + "\n").exitStatus, 0);
    const std::vector<test_support::ItemNames> names =
        test_support::itemNames(secretProbe, item.service, item.account);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].label, labelOf(item));
    EXPECT_TRUE(hasAttributes(names[0], storedAttributesOf(item)));
    // Found as earlier versions look their items up: by service and account
    // (that is the search above), and with the schema for their own.
    const ProgramRun own = tool(
        secretProbe, {"items", "service=" + item.service, "account=" + item.account, "xdg:schema=" + schema});
    EXPECT_EQ(own.out, names[0].path + "\n") << own.err;
    const ProgramRun python = pythonKeyringGet(item);
    EXPECT_EQ(python.exitStatus, 0) << python.err;
    EXPECT_EQ(python.out, c.key + "\n") << "Python's keyring library reads the key by service and account";
    EXPECT_EQ(run(c.program, readOf(c.save)).out, c.key);
    if (keepass) {
      ASSERT_TRUE(databaseWrittenSince(before));
      EXPECT_EQ(keepassField(item, "Title"), labelOf(item));
      EXPECT_EQ(keepassField(item, "UserName"), item.account) << "the entry's Username field";
    }
  }
}

TEST(EarlierVersionsItem, GetsTheNamesOnItsNextSaveAnotherProgramsKeepsItsOwn) {
  const bool kwallet = test_support::testKeyringProvider() == "kwallet";
  const std::string theirLabel = "Another program's key";
  for (const NamedItem& c : namedItems()) {
    const ItemName item = itemOf(c.program, c.save);
    SCOPED_TRACE(item.service + " " + item.account);
    // One of them labelled as now already, with the earlier attributes:
    // kwalletd renames an entry given the label it has.
    const std::string earlierLabel = item.account == "claude" ? labelOf(item) : earlierLabelOf(item);
    // Ours as earlier versions stored it, and another program's.
    const std::string earlierKey = "earlier " + c.key;
    ProgramRun created = tool(secretProbe,
                              {"create", earlierLabel, textPlain, "service=" + item.service,
                               "account=" + item.account, "xdg:schema=" + schema},
                              earlierKey);
    ASSERT_EQ(created.exitStatus, 0) << created.err;
    // With libsecret's generic schema, as secret-tool stores it: gnome-keyring
    // gives an item without a schema that one when it reads its file again.
    created = tool(secretProbe,
                   {"create", theirLabel, textPlain, "service=" + item.service, "account=" + item.account,
                    "application=another-program", "xdg:schema=org.freedesktop.Secret.Generic"},
                   "their secret");
    ASSERT_EQ(created.exitStatus, 0) << created.err;
    const auto split = [&] {
      std::map<std::string, test_support::ItemNames> byOwner;
      for (test_support::ItemNames& names :
           test_support::itemNames(secretProbe, item.service, item.account)) {
        const auto found = names.attributes.find("xdg:schema");
        const bool ours = found != names.attributes.end() && found->second == schema;
        EXPECT_FALSE(byOwner.contains(ours ? "ours" : "theirs")) << "one item each";
        byOwner[ours ? "ours" : "theirs"] = std::move(names);
      }
      return byOwner;
    };
    std::map<std::string, test_support::ItemNames> before = split();
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(before["ours"].label, earlierLabel);
    ASSERT_EQ(before["ours"].attributes.count("username"), 0u);
    EXPECT_EQ(run(c.program, readOf(c.save)).out, earlierKey) << "found by service and account";
    const ProgramRun unnamed = pythonKeyringGet(item);
    EXPECT_EQ(unnamed.exitStatus, 1) << unnamed.err;
    EXPECT_EQ(unnamed.out, "") << "without username, not found by Python's keyring library";

    // The two saves that follow: the first names it, the second keeps it so.
    for (const std::string& key : {c.key, c.key + "-again"}) {
      const ProgramRun saved = run(c.program, c.save, key + "\n");
      ASSERT_EQ(saved.exitStatus, 0) << saved.err;
      const std::map<std::string, test_support::ItemNames> after = split();
      ASSERT_EQ(after.size(), 2u);
      EXPECT_EQ(after.at("ours").label, labelOf(item));
      EXPECT_TRUE(hasAttributes(after.at("ours"), storedAttributesOf(item)));
      EXPECT_EQ(after.at("theirs").label, theirLabel);
      EXPECT_EQ(after.at("theirs").attributes, before["theirs"].attributes);
      EXPECT_EQ(run(c.program, readOf(c.save)).out, key);
      const ProgramRun python = pythonKeyringGet(item);
      EXPECT_EQ(python.exitStatus, 0) << python.err;
      EXPECT_EQ(python.out, key + "\n");
      if (kwallet) {
        const std::vector<std::string> entries = kwalletEntries();
        EXPECT_EQ(std::count(entries.begin(), entries.end(), labelOf(item)), 1);
        EXPECT_EQ(
            std::count_if(entries.begin(), entries.end(),
                          [&](const std::string& entry) { return entry.starts_with(labelOf(item) + "__"); }),
            0);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// j: what the keyring's owner sees in the provider's own window
// (scripts/private-keyring-screenshot, on the run's display). The pictures
// are for a person to look at; the test holds them to a window found and a
// picture taken.

TEST(OwnerScreenshot, TheProvidersWindowShowsTheSavedKey) {
  ASSERT_EQ(run(groq, {"save"}, "gsk_shown-to-the-owner-0123\n").exitStatus, 0);
  char folder[] = "/tmp/keyring-owner-screenshots.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  ProgramOptions options;
  options.arguments = {folder};
  options.timeout = 120s;
  const ProgramRun shots = runProgram(ZORBEL_SCRIPTS "/private-keyring-screenshot", options);
  ASSERT_EQ(shots.exitStatus, 0) << shots.err;
  std::istringstream paths(shots.out);
  int pictures = 0;
  for (std::string path; std::getline(paths, path); ++pictures) {
    EXPECT_GT(std::filesystem::file_size(path), 0u) << path;
    std::cout << "screenshot: " << path << "\n";
  }
  EXPECT_EQ(pictures, 2);
}

}  // namespace
}  // namespace zorbel
