// The three programs end to end against each Secret Service provider's own
// dialogs: a locked keyring unlocked by a person typing the password, a
// dialog dismissed, KeePassXC's access confirmation, and a provider started
// by the bus on the first call. Runs inside scripts/with-private-keyring with
// PRIVATE_KEYRING_DISPLAY=1 (an Xvfb display of its own); the person at the
// screen is scripts/answer-dialog. Which groups apply to which provider is
// chosen by the CTest entries (tests/providers/CMakeLists.txt).

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "program_messages.h"
#include "program_run.h"
#include "provider_programs.h"

namespace zorbel {
namespace {

using namespace std::chrono_literals;
using test_support::DialogAnswer;
using test_support::ProgramOptions;
using test_support::ProgramRun;
using test_support::runProgram;
using test_support::saveFailureMessage;

using test_support::accounts;
using test_support::groq;
using test_support::provider;

// Long enough for a person to read the dialog: well past any single call's
// time limit, so only a wait that knows a dialog is up gets through.
constexpr auto personThinks = 8s;

ProgramRun run(const std::string& program, std::vector<std::string> arguments, std::string input = "") {
  return test_support::runAsHost(program, std::move(arguments), std::move(input));
}

// The title of the dialog each provider shows to unlock its collection.
std::string unlockDialogTitle() {
  static const std::map<std::string, std::string> titles = {
      {"gnome-keyring", "Unlock Login Keyring"},  // gcr's prompter
      {"kwallet", "KDE Wallet Service"},
      {"keepassxc", "Unlock Database - KeePassXC"},
  };
  const auto found = titles.find(test_support::testKeyringProvider());
  if (found == titles.end()) throw std::runtime_error("no unlock dialog known for this provider");
  return found->second;
}

// KeePassXC titles it "KeePassXC -  Access Request", with two spaces.
const std::string accessRequestTitle = "KeePassXC - +Access Request";

class UnlockDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run(groq, {"save"}, "gsk_before-the-lock\n").exitStatus, 0);
    ASSERT_EQ(run(accounts, {"save", "locked.supabase.co"}, "account secret\n").exitStatus, 0);
    test_support::lockTestKeyring();
  }
};

// The keyring locked; a person reads the dialog for a while, then types the
// password: each program goes on once the keyring is open.
TEST_F(UnlockDialog, PasswordTypedAfterAWhileLetsTheReadGoOn) {
  auto person = test_support::answerDialog(unlockDialogTitle(), personThinks, DialogAnswer::password);
  const ProgramRun read = run(groq, {"read"});
  const test_support::DialogResult answered = person.get();
  EXPECT_TRUE(answered.answered) << answered.err;
  EXPECT_EQ(read.exitStatus, 0) << read.err;
  EXPECT_EQ(read.out, "gsk_before-the-lock");
  EXPECT_GE(read.elapsed, personThinks);
  // Unlocked now: the next runs need no one.
  const ProgramRun account = run(accounts, {"read", "locked.supabase.co"});
  EXPECT_EQ(account.exitStatus, 0);
  EXPECT_EQ(account.out, "account secret");
}

// A dismissed dialog: nothing is read, changed or removed, and a locked item
// never looks absent (1, never 3; a delete is not a success). Each run shows
// the dialog once, not again after it was dismissed.
TEST_F(UnlockDialog, EscapeFailsEveryCommandWithOneDialogEach) {
  // gnome-keyring and KWallet list the items of a locked collection, so a
  // status lookup finds the key there without a dialog; KeePassXC shows
  // nothing of a locked database.
  const bool listsLockedItems = test_support::testKeyringProvider() != "keepassxc";
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    std::string input = "";
    int status = 0;
    std::string out = "";
    std::string err = "";
    bool dialog = true;
  };
  const std::vector<Case> cases = {
      {.program = groq, .arguments = {"read"}, .status = 1},
      {.program = groq,
       .arguments = {"status"},
       .status = listsLockedItems ? 0 : 1,
       .out = listsLockedItems ? "saved\n" : "",
       .dialog = !listsLockedItems},
      {.program = groq,
       .arguments = {"save"},
       .input = "gsk_while-it-is-locked\n",
       .status = 1,
       .err = saveFailureMessage(-25308)},
      {.program = provider,
       .arguments = {"save", "openai"},
       .input = "sk-new-while-locked\n",
       .status = 1,
       .err = saveFailureMessage(-25308)},
      {.program = accounts, .arguments = {"read", "locked.supabase.co"}, .status = 1},
      {.program = accounts, .arguments = {"delete", "locked.supabase.co"}, .status = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    auto windows = test_support::countWindows(unlockDialogTitle(), 6s);
    std::optional<std::future<test_support::DialogResult>> person;
    if (c.dialog) person = test_support::answerDialog(unlockDialogTitle(), 1s, DialogAnswer::escape, 30s);
    const ProgramRun result = run(c.program, c.arguments, c.input);
    if (person) {
      const test_support::DialogResult answered = person->get();
      EXPECT_TRUE(answered.answered) << answered.err;
    }
    EXPECT_EQ(result.exitStatus, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(windows.get(), c.dialog ? 1 : 0) << "dialogs shown for one run";
  }
  // Nothing changed: unlocked by the person, every item is as it was.
  auto person = test_support::answerDialog(unlockDialogTitle(), 1s, DialogAnswer::password);
  const ProgramRun read = run(groq, {"read"});
  EXPECT_TRUE(person.get().answered);
  EXPECT_EQ(read.out, "gsk_before-the-lock");
  EXPECT_EQ(run(accounts, {"read", "locked.supabase.co"}).out, "account secret");
  EXPECT_EQ(run(provider, {"status", "openai"}).exitStatus, 3);
}

// gnome-keyring keeps locked items visible to a search: an item stored
// nowhere is simply absent, and no dialog is shown for it.
TEST(LockedKeyringAbsentItem, StaysNotFoundWithoutADialog) {
  ASSERT_EQ(run(groq, {"save"}, "gsk_stored-elsewhere\n").exitStatus, 0);
  test_support::lockTestKeyring();
  auto windows = test_support::countWindows(unlockDialogTitle(), 6s);
  const ProgramRun status = run(provider, {"status", "claude"});
  const ProgramRun read = run(accounts, {"read", "absent.supabase.co"});
  EXPECT_EQ(status.exitStatus, 3);
  EXPECT_EQ(read.exitStatus, 3);
  EXPECT_EQ(windows.get(), 0);
}

// KeePassXC asking the person before it hands out a secret
// (ConfirmAccessItem=true): allowed after a while, the read returns the key.
TEST(AccessRequest, AllowedAfterAWhileTheReadReturnsTheKey) {
  ASSERT_EQ(run(provider, {"save", "claude"}, "sk-ant-confirmed-0123\n").exitStatus, 0);
  auto person = test_support::answerDialog(accessRequestTitle, personThinks, DialogAnswer::enter);
  const ProgramRun read = run(provider, {"read", "claude"});
  const test_support::DialogResult answered = person.get();
  EXPECT_TRUE(answered.answered) << answered.err;
  EXPECT_EQ(read.exitStatus, 0) << read.err;
  EXPECT_EQ(read.out, "sk-ant-confirmed-0123");
}

TEST(AccessRequest, DeniedTheReadFails) {
  ASSERT_EQ(run(provider, {"save", "openai"}, "sk-proj-denied-0123\n").exitStatus, 0);
  auto person = test_support::answerDialog(accessRequestTitle, 1s, DialogAnswer::escape);
  const ProgramRun read = run(provider, {"read", "openai"});
  EXPECT_TRUE(person.get().answered);
  EXPECT_EQ(read.exitStatus, 1);
  EXPECT_EQ(read.out, "");
}

// KeePassXC with UnlockBeforeSearch=false answers a search of a locked
// database with nothing at all: the programs unlock it themselves and find
// the item.
TEST(LockedWithoutUnlockBeforeSearch, ProgramsUnlockAndFindTheItem) {
  ASSERT_EQ(run(accounts, {"save", "hidden.supabase.co"}, "found after unlock\n").exitStatus, 0);
  test_support::lockTestKeyring();
  auto person = test_support::answerDialog(unlockDialogTitle(), 2s, DialogAnswer::password);
  const ProgramRun read = run(accounts, {"read", "hidden.supabase.co"});
  EXPECT_TRUE(person.get().answered);
  EXPECT_EQ(read.exitStatus, 0);
  EXPECT_EQ(read.out, "found after unlock");
}

// No provider running: the bus starts one on the first call, as a desktop
// session's service file does.
TEST(ColdStart, SaveThenReadOnABusWithNoProviderYet) {
  const auto providerOwned = [] {
    ProgramOptions options;
    options.arguments = {"--session",
                         "--print-reply",
                         "--dest=org.freedesktop.DBus",
                         "/org/freedesktop/DBus",
                         "org.freedesktop.DBus.NameHasOwner",
                         "string:org.freedesktop.secrets"};
    return runProgram("/usr/bin/dbus-send", options).out.find("boolean true") != std::string::npos;
  };
  ASSERT_FALSE(providerOwned()) << "the provider must not be running yet";
  const ProgramRun saved = run(provider, {"save", "openai"}, "sk-cold-start-0123\n");
  EXPECT_EQ(saved.exitStatus, 0) << saved.err;
  EXPECT_EQ(saved.out, "saved\n");
  EXPECT_TRUE(providerOwned());
  const ProgramRun read = run(provider, {"read", "openai"});
  EXPECT_EQ(read.exitStatus, 0);
  EXPECT_EQ(read.out, "sk-cold-start-0123");
}

}  // namespace
}  // namespace zorbel
