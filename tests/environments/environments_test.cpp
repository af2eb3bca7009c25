// The three programs where a Linux desktop application may run them, end to end: inside a sandbox
// whose session bus goes through xdg-dbus-proxy in filtering mode (Flatpak), with and without the
// grant to talk to org.freedesktop.secrets; on a bus that lets them own no name (a Snap, a session bus
// without <allow own="*"/>); behind another process that holds their turn at changing the keyring,
// live, silent or killed; and on a kwalletd busy with a dialog that nobody answers. Runs inside
// scripts/with-private-keyring (PRIVATE_KEYRING_PROXY, PRIVATE_KEYRING_REFUSE_NAMES,
// PRIVATE_KEYRING_DISPLAY); which group runs on which provider and bus is chosen by the CTest entries
// (tests/environments/CMakeLists.txt). A machine without a desktop is scripts/test-no-desktop.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "program_messages.h"
#include "program_run.h"
#include "provider_programs.h"

extern char** environ;

namespace zorbel {
namespace {

using namespace std::chrono_literals;
using test_support::accounts;
using test_support::fromHex;
using test_support::groq;
using test_support::ItemName;
using test_support::itemOf;
using test_support::ProgramOptions;
using test_support::ProgramRun;
using test_support::provider;
using test_support::runProgram;

const std::string secretProbe = ZORBEL_SECRET_PROBE;
const std::string turnHolder = ZORBEL_TURN_HOLDER;
const std::string providerControl = ZORBEL_SCRIPTS "/private-keyring-provider";
const std::string turnName = "local.zorbel.KeyringWrites";
const std::string providerInvalidKey = "Enter a valid API key beginning with sk-.";
const std::string groqInvalidKey = "Enter a valid Groq key beginning with gsk_.";

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr)
    throw std::runtime_error(std::string(name) + " is not set: run inside scripts/with-private-keyring");
  return value;
}

// The bus itself, where the provider is; the programs may be behind a proxy.
std::string busAddress() { return environment("PRIVATE_KEYRING_BUS_ADDRESS"); }

// A program of ours, as a host starts it, on the bus the run gives it (the
// proxy's, where there is one).
ProgramRun run(const std::string& program, std::vector<std::string> arguments, std::string input = "",
               std::chrono::milliseconds timeout = 60s) {
  ProgramOptions options;
  options.arguments = std::move(arguments);
  options.input = std::move(input);
  options.timeout = timeout;
  return runProgram(program, options);
}

// A command of the system or of the tests, on the bus itself (the keyring's
// owner's side), or on the programs' bus.
enum class Bus { itself, programs };
ProgramRun tool(const std::string& path, std::vector<std::string> arguments, Bus bus = Bus::itself) {
  ProgramOptions options;
  options.arguments = std::move(arguments);
  options.timeout = 60s;
  if (bus == Bus::itself) options.environment = {{"DBUS_SESSION_BUS_ADDRESS", busAddress()}};
  return runProgram(path, options);
}

// org.freedesktop.DBus METHOD [ARGUMENT...] with dbus-send.
ProgramRun busDaemon(Bus bus, const std::string& method, std::vector<std::string> arguments) {
  std::vector<std::string> command = {"--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                      "/org/freedesktop/DBus", "org.freedesktop.DBus." + method};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return tool("/usr/bin/dbus-send", command, bus);
}

// The quoted strings of a dbus-send reply, in order.
std::vector<std::string> replyStrings(const ProgramRun& reply) {
  std::vector<std::string> strings;
  std::istringstream lines(reply.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t open = line.find("string \"");
    if (open != std::string::npos) {
      const std::size_t start = open + 8;
      strings.push_back(line.substr(start, line.rfind('"') - start));
    }
  }
  return strings;
}

// The secret of every item matching the name, as any other client sees it on
// the bus itself (tests/support/secret_probe): what the keyring holds,
// whatever the programs say.
std::vector<std::string> storedSecrets(const ItemName& name) {
  const ProgramRun probe =
      tool(secretProbe, {"secrets", "service=" + name.service, "account=" + name.account});
  if (probe.exitStatus != 0) throw std::runtime_error("secret_probe secrets: " + probe.err);
  std::vector<std::string> secrets;
  std::istringstream lines(probe.out);
  for (std::string line; std::getline(lines, line);)
    secrets.push_back(fromHex(line.substr(line.rfind('\t') + 1)));
  return secrets;
}

// scripts/private-keyring-provider: stop, kill or start the provider on its own files.
void controlProvider(const std::string& action) {
  const ProgramRun control = tool(providerControl, {action});
  if (control.exitStatus != 0)
    throw std::runtime_error("private-keyring-provider " + action + ": " + control.err);
}

// Waits up to the time for the condition, trying every 20 ms.
template <typename Condition>
bool within(std::chrono::milliseconds time, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + time;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A helper process that runs beside the test on the bus itself: its standard
// input and output are the test's to use, and it is killed, if it still
// runs, when the test is done with it.
class Helper {
 public:
  explicit Helper(std::vector<std::string> command) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> variables = {"DBUS_SESSION_BUS_ADDRESS=" + busAddress()};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::string(*entry).rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) variables.emplace_back(*entry);
    }
    std::vector<char*> argv, envp;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const int r = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (r != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + command.front());
    }
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() {
    if (running()) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGKILL);
    }
    if (pid_ > 0 && !ended_) waitpid(pid_, nullptr, 0);
    closeInput();
    close(output_);
  }

  // The next line of its standard output, without the line feed; empty when
  // none came within the time.
  std::string readLine(std::chrono::milliseconds time) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    std::string line;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd = {output_, POLLIN, 0};
      if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return "";
      char c;
      if (read(output_, &c, 1) != 1) return "";
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  void closeInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }
  void signal(int number) { kill(pid_, number); }
  bool running() {
    if (pid_ <= 0 || ended_) return false;
    ended_ = waitpid(pid_, nullptr, WNOHANG) == pid_;
    return !ended_;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int input_ = -1;
  int output_ = -1;
};

// ---------------------------------------------------------------------------
// What the bus lets the programs do, as each entry's bus is meant to.

// The programs' turn cannot be had: a filtering proxy answers RequestName of
// a name it was not told to let the application own itself, with
// ServiceUnknown; a bus whose policy refuses the name answers AccessDenied.
TEST(Sandbox, TheTurnsNameCannotBeOwned) {
  std::string expected;
  if (std::getenv("PRIVATE_KEYRING_PROXY") != nullptr) expected = "org.freedesktop.DBus.Error.ServiceUnknown";
  if (std::getenv("PRIVATE_KEYRING_REFUSE_NAMES") != nullptr)
    expected = "org.freedesktop.DBus.Error.AccessDenied";
  ASSERT_FALSE(expected.empty()) << "run with PRIVATE_KEYRING_PROXY or PRIVATE_KEYRING_REFUSE_NAMES";
  const ProgramRun request = busDaemon(Bus::programs, "RequestName", {"string:" + turnName, "uint32:0"});
  EXPECT_NE(request.exitStatus, 0) << request.out;
  EXPECT_EQ(request.err.rfind("Error " + expected + ":", 0), 0u) << request.err;
}

// Through the proxy the Secret Service's owner is seen by its unique name,
// and no other name that is owned on the bus: not kwalletd's own
// (org.kde.KWallet is reached at the unique name that owns
// org.freedesktop.secrets), not the programs' turn while another process
// holds it.
TEST(Sandbox, OnlyTheSecretServicesOwnerIsSeen) {
  const ProgramRun owner = busDaemon(Bus::itself, "GetNameOwner", {"string:org.freedesktop.secrets"});
  ASSERT_EQ(owner.exitStatus, 0) << owner.err;
  const ProgramRun seen = busDaemon(Bus::programs, "GetNameOwner", {"string:org.freedesktop.secrets"});
  ASSERT_EQ(seen.exitStatus, 0) << seen.err;
  EXPECT_EQ(replyStrings(seen), replyStrings(owner));

  Helper holder({turnHolder, turnName});
  ASSERT_EQ(holder.readLine(20s), "owned");
  std::vector<std::string> owned;
  for (const std::string name : {turnName.c_str(), "org.kde.kwalletd5", "org.kde.kwalletd6"}) {
    if (busDaemon(Bus::itself, "GetNameOwner", {"string:" + name}).exitStatus == 0) owned.push_back(name);
  }
  if (test_support::testKeyringProvider() == "kwallet") {
    EXPECT_EQ(owned, (std::vector<std::string>{turnName, "org.kde.kwalletd5"}));
  }
  for (const std::string& name : owned) {
    SCOPED_TRACE(name);
    const ProgramRun hidden = busDaemon(Bus::programs, "GetNameOwner", {"string:" + name});
    EXPECT_NE(hidden.exitStatus, 0) << hidden.out;
    EXPECT_EQ(hidden.err.rfind("Error org.freedesktop.DBus.Error.NameHasNoOwner", 0), 0u) << hidden.err;
  }
}

// ---------------------------------------------------------------------------
// Every command of the three programs, one after another on one keyring, as
// the README's tables give them: through the filtering proxy, and on a bus
// that refuses the programs' names. After a step that changes an item, any
// other client on the bus itself finds exactly the secrets given.

using Secrets = std::vector<std::string>;

struct Step {
  std::string program;
  std::vector<std::string> arguments;
  std::string input;
  int status;
  std::string out;
  std::string err = "";
  std::optional<Secrets> keptAfter = std::nullopt;  // the item's secrets afterwards, one per match
};

// The command line of a step, for the failure messages.
std::string commandLine(const Step& step) {
  std::string line = step.program.substr(step.program.rfind('/') + 1);
  for (const std::string& argument : step.arguments) line += " " + argument;
  return line;
}

void expectSteps(const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    SCOPED_TRACE(commandLine(step) + " <<< " + ::testing::PrintToString(step.input));
    const ProgramRun actual = run(step.program, step.arguments, step.input);
    EXPECT_FALSE(actual.timedOut);
    EXPECT_EQ(actual.exitStatus, step.status);
    EXPECT_EQ(actual.out, step.out);
    EXPECT_EQ(actual.err, step.err);
    if (step.keptAfter) {
      EXPECT_EQ(storedSecrets(itemOf(step.program, step.arguments)), *step.keptAfter);
    }
  }
}

TEST(EveryCommand, AsTheReadmeSays) {
  const std::string host = "sandbox.supabase.co";
  expectSteps({
      // The API key program: status and read of no key, a new key, a changed
      // one (trimmed), a refused one, any other command word.
      {provider, {"status", "openai"}, "", 3, ""},
      {provider, {"read", "openai"}, "", 3, ""},
      {provider, {"save", "openai"}, "sk-proj-box-0123\n", 0, "saved\n", "", Secrets{"sk-proj-box-0123"}},
      {provider, {"status", "openai"}, "", 0, "saved\n"},
      {provider, {"read", "openai"}, "", 0, "sk-proj-box-0123"},
      {provider, {"save", "openai"}, " \tsk-proj-new-45 \r\n", 0, "saved\n", "", Secrets{"sk-proj-new-45"}},
      {provider, {"read", "openai"}, "", 0, "sk-proj-new-45"},
      {provider, {"save", "claude"}, "sk-short\n", 2, "", providerInvalidKey, Secrets{}},
      {provider, {"save", "claude"}, "sk-ant-0123456789\n", 0, "saved\n", "", Secrets{"sk-ant-0123456789"}},
      {provider, {"delete", "claude"}, "", 0, "saved\n"},
      {provider, {"read", "claude"}, "", 0, "sk-ant-0123456789"},
      // The Groq program.
      {groq, {}, "", 3, ""},
      {groq, {"save"}, "sk-not-groq-0123\n", 2, "", groqInvalidKey, Secrets{}},
      {groq, {"save"}, "gsk_sandbox-0123\n", 0, "saved\n", "", Secrets{"gsk_sandbox-0123"}},
      {groq, {"status"}, "", 0, "saved\n"},
      {groq, {"read"}, "", 0, "gsk_sandbox-0123"},
      // The account program: a secret kept as it is, changed, refused,
      // deleted, deleted again.
      {accounts, {"read", host}, "", 3, ""},
      {accounts, {"delete", host}, "", 0, "", "", Secrets{}},
      {accounts, {"save", host}, " secret 0123 \n", 0, "", "", Secrets{" secret 0123 "}},
      {accounts, {"read", host}, "", 0, " secret 0123 "},
      {accounts, {"save", host}, "changed-4567\n", 0, "", "", Secrets{"changed-4567"}},
      {accounts, {"read", host}, "", 0, "changed-4567"},
      {accounts, {"save", host}, "\n", 2, "", "", Secrets{"changed-4567"}},
      {accounts, {"delete", host}, "", 0, "", "", Secrets{}},
      {accounts, {"read", host}, "", 3, ""},
      {accounts, {"delete", host}, "", 0, ""},
      // Each program's item is its own.
      {provider, {"read", "openai"}, "", 0, "sk-proj-new-45"},
      {groq, {"read"}, "", 0, "gsk_sandbox-0123"},
  });
}

// A sandbox without the grant to talk to org.freedesktop.secrets has no
// Secret Service, whether the proxy hides it or refuses every call to it
// (AccessDenied): every command that needs the keyring ends with 1, and a
// save says so with -25291. Nothing is stored.
TEST(NoTalkName, EveryCommandFindsNoSecretService) {
  const std::string noService = test_support::saveFailureMessage(-25291);
  const std::string host = "no-talk.supabase.co";
  expectSteps({
      {provider, {"save", "openai"}, "sk-proj-0123456789\n", 1, "", noService, Secrets{}},
      {provider, {"read", "openai"}, "", 1, ""},
      {provider, {"status", "claude"}, "", 1, ""},
      {groq, {"save"}, "gsk_0123456789\n", 1, "", noService, Secrets{}},
      {groq, {"read"}, "", 1, ""},
      {groq, {}, "", 1, ""},
      {accounts, {"save", host}, "secret\n", 1, "", "", Secrets{}},
      {accounts, {"read", host}, "", 1, ""},
      {accounts, {"delete", host}, "", 1, ""},
  });
}

// ---------------------------------------------------------------------------
// KWallet through the proxy: a save that ended with 0 is on disk, although
// kwalletd's own name is hidden from the sandbox. kwalletd killed (SIGKILL)
// right after the save and started again on its files still has the key.

TEST(ProviderKilled, RightAfterASaveThroughTheProxyTheKeyIsKept) {
  struct Case {
    std::string what;
    std::string program;
    std::vector<std::string> save;
    std::vector<std::string> read;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"a new API key", provider, {"save", "openai"}, {"read", "openai"}, "sk-proj-kept-0123"},
      {"the API key changed", provider, {"save", "openai"}, {"read", "openai"}, "sk-proj-kept-again-4567"},
      {"a new Groq key", groq, {"save"}, {"read"}, "gsk_kept-0123"},
      {"a new account secret", accounts, {"save", "kept.supabase.co"}, {"read", "kept.supabase.co"}, "kept"},
      {"the account secret changed",
       accounts,
       {"save", "kept.supabase.co"},
       {"read", "kept.supabase.co"},
       "kept again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramRun saved = run(c.program, c.save, c.key + "\n");
    ASSERT_EQ(saved.exitStatus, 0) << saved.err;
    controlProvider("kill");
    controlProvider("start");
    const ProgramRun read = run(c.program, c.read);
    EXPECT_EQ(read.exitStatus, 0) << read.err;
    EXPECT_EQ(read.out, c.key);
  }
}

// ---------------------------------------------------------------------------
// Another process holds the programs' turn (tests/support/turn_holder owns
// local.zorbel.KeyringWrites). A holder that answers pings is a process still
// at work, maybe with its person at a dialog: a save waits for it, however
// long. A holder that is silent for 5 s (stopped) is treated as gone: the save
// goes on without the turn, long before the 300 s a person may take. A holder
// that is killed gives the turn back at once.

enum class HolderDoes {
  answerThenGiveTheTurnBack,  // holds the turn past 5 s of waiting, answering, then releases it
  staySilent,                 // stopped (SIGSTOP) before the change starts
  endWhileTheChangeWaits,     // killed (SIGKILL)
};

struct HolderCase {
  std::string what;
  HolderDoes holder;
  std::string program;
  std::vector<std::string> change;
  std::string input = "";
  std::string out = "";
  std::vector<std::string> read;
  int readStatus = 0;
  std::string readOut = "";
};

void PrintTo(const HolderCase& c, std::ostream* out) { *out << c.what; }

class TurnHolder : public ::testing::TestWithParam<HolderCase> {};

bool queuedBehindTheHolder() {
  return replyStrings(busDaemon(Bus::itself, "ListQueuedOwners", {"string:" + turnName})).size() == 2;
}

TEST_P(TurnHolder, TheChangeEndsWithZeroAndIsMade) {
  const HolderCase& c = GetParam();
  if (c.change.at(0) == "delete") {
    ASSERT_EQ(run(c.program, {"save", c.change.at(1)}, "to be deleted\n").exitStatus, 0);
  }
  const ProgramRun unchanged = run(c.program, c.read);
  Helper holder({turnHolder, turnName});
  ASSERT_EQ(holder.readLine(20s), "owned");
  if (c.holder == HolderDoes::staySilent) holder.signal(SIGSTOP);

  std::future<ProgramRun> change =
      std::async(std::launch::async, [&c] { return run(c.program, c.change, c.input, 60s); });
  ASSERT_TRUE(within(20s, queuedBehindTheHolder)) << "the change never asked for the turn";
  switch (c.holder) {
    case HolderDoes::answerThenGiveTheTurnBack: {
      // Longer than a silent holder is given: this one answers.
      std::this_thread::sleep_for(8s);
      EXPECT_EQ(change.wait_for(0s), std::future_status::timeout) << "the change did not wait for the turn";
      const ProgramRun meanwhile = run(c.program, c.read);
      EXPECT_EQ(meanwhile.exitStatus, unchanged.exitStatus) << "changed before the turn came";
      EXPECT_EQ(meanwhile.out, unchanged.out) << "changed before the turn came";
      holder.closeInput();
      EXPECT_EQ(holder.readLine(20s), "released");
      break;
    }
    case HolderDoes::staySilent:
      break;
    case HolderDoes::endWhileTheChangeWaits:
      holder.signal(SIGKILL);
      break;
  }

  const ProgramRun changed = change.get();
  EXPECT_FALSE(changed.timedOut) << "still waiting after 60 s";
  EXPECT_EQ(changed.exitStatus, 0) << changed.err;
  EXPECT_EQ(changed.out, c.out);
  EXPECT_EQ(changed.err, "");
  const ProgramRun read = run(c.program, c.read);
  EXPECT_EQ(read.exitStatus, c.readStatus) << read.err;
  EXPECT_EQ(read.out, c.readOut);
}

const std::vector<HolderCase>& holderCases() {
  static const std::vector<HolderCase> cases = {
      HolderCase{.what = "answers, then gives the turn back",
                 .holder = HolderDoes::answerThenGiveTheTurnBack,
                 .program = groq,
                 .change = {"save"},
                 .input = "gsk_after-the-turn-0123\n",
                 .out = "saved\n",
                 .read = {"read"},
                 .readOut = "gsk_after-the-turn-0123"},
      HolderCase{.what = "stopped, a save",
                 .holder = HolderDoes::staySilent,
                 .program = provider,
                 .change = {"save", "openai"},
                 .input = "sk-proj-past-a-silent-holder\n",
                 .out = "saved\n",
                 .read = {"read", "openai"},
                 .readOut = "sk-proj-past-a-silent-holder"},
      HolderCase{.what = "stopped, a delete",
                 .holder = HolderDoes::staySilent,
                 .program = accounts,
                 .change = {"delete", "silent.supabase.co"},
                 .read = {"read", "silent.supabase.co"},
                 .readStatus = 3},
      HolderCase{.what = "killed while the save waits",
                 .holder = HolderDoes::endWhileTheChangeWaits,
                 .program = accounts,
                 .change = {"save", "killed.supabase.co"},
                 .input = "after the holder\n",
                 .read = {"read", "killed.supabase.co"},
                 .readOut = "after the holder"},
  };
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Holders, TurnHolder, ::testing::ValuesIn(holderCases()));

// ---------------------------------------------------------------------------
// kwalletd busy with a dialog nobody answers: another application asked it
// (org.kde.KWallet.open) for a wallet that does not exist, and kwalletd shows
// its "create wallet" dialog. kwalletd handles org.kde.KWallet opens one at a
// time, so every other open waits behind that dialog, while its Secret
// Service still answers. A save ends with 0 promptly all the same (the
// wallet is written by kwalletd's own timer then), and its item is there.

bool dialogShown() {
  // The dialog's title is set as _NET_WM_NAME only, which xdotool's --name
  // does not read: kwalletd's only visible window is the dialog.
  return tool("/usr/bin/xdotool", {"search", "--onlyvisible", "--class", "kwalletd5"}).exitStatus == 0;
}

TEST(BusyKwalletd, ASaveEndsPromptlyWhileADialogWaits) {
  Helper otherApplication({"/usr/bin/dbus-send", "--session", "--print-reply", "--reply-timeout=600000",
                           "--dest=org.kde.kwalletd5", "/modules/kwalletd5", "org.kde.KWallet.open",
                           "string:a wallet nobody has", "int64:0", "string:another application"});
  ASSERT_TRUE(within(60s, dialogShown)) << "kwalletd showed no dialog";

  struct Case {
    std::string what;
    std::string program;
    std::vector<std::string> save;
    std::string input;
    std::string out;
    std::vector<std::string> read;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"a new API key",
       provider,
       {"save", "claude"},
       "sk-ant-busy-0123\n",
       "saved\n",
       {"read", "claude"},
       "sk-ant-busy-0123"},
      {"the API key changed",
       provider,
       {"save", "claude"},
       "sk-ant-busy-4567\n",
       "saved\n",
       {"read", "claude"},
       "sk-ant-busy-4567"},
      {"an account secret",
       accounts,
       {"save", "busy.supabase.co"},
       "busy\n",
       "",
       {"read", "busy.supabase.co"},
       "busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramRun saved = run(c.program, c.save, c.input, 60s);
    ASSERT_FALSE(saved.timedOut) << "still waiting after 60 s";
    EXPECT_EQ(saved.exitStatus, 0) << saved.err;
    EXPECT_EQ(saved.out, c.out);
    EXPECT_EQ(saved.err, "");
    const ProgramRun read = run(c.program, c.read);
    EXPECT_EQ(read.exitStatus, 0) << read.err;
    EXPECT_EQ(read.out, c.key);
    EXPECT_EQ(storedSecrets(itemOf(c.program, c.save)), Secrets{c.key});
  }
  // The dialog was there all along, still unanswered.
  EXPECT_TRUE(otherApplication.running()) << "the other application's open was answered";
  EXPECT_TRUE(dialogShown());
}

}  // namespace
}  // namespace zorbel
