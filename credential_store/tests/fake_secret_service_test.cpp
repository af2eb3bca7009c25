// The item functions against tests/fake_secret_service, a scriptable Secret
// Service, and against fake buses: hostile replies, silence, a person at a
// dialog, slow services and missing buses. Run inside
// scripts/with-private-keyring with PRIVATE_KEYRING=none, so that the fake
// is the only Secret Service on the bus.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "item_names.h"
#include "item_queries.h"
#include "keychain_item_services.h"
#include "program_run.h"
#include "secret_service/secret_service_backend.h"
#include "test_environment.h"

extern char** environ;

namespace zorbel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string fakeServicePath = ZORBEL_FAKE_SECRET_SERVICE;
const std::string secretProbe = ZORBEL_SECRET_PROBE;

using test_support::add;
using test_support::readInto;
using test_support::ScopedVariable;
using test_support::update;

// The one item every test here works on.
const ItemQuery fakeItem = test_support::base("local.zorbel.test", "fake.example");

// The fake service, started with the given flags; stopped when destroyed.
class FakeService {
 public:
  explicit FakeService(const std::vector<std::string>& flags) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> arguments{fakeServicePath};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, fakeServicePath.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char line[16] = {};
    ready_ = pid_ > 0 && ::read(out[0], line, sizeof line - 1) > 0 && std::string(line) == "ready\n";
    close(out[0]);
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;
  ~FakeService() {
    disconnectFromSecretService();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// ---------------------------------------------------------------------------
// Replies no real provider gives

struct Misbehaviour {
  const char* name;
  std::vector<std::string> flags;
  OSStatus addStatus;
  OSStatus readStatus;  // when errSecSuccess, the read must give the saved secret
};

void PrintTo(const Misbehaviour& row, std::ostream* os) { *os << row.name; }

class FakeServiceReplies : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(FakeServiceReplies, AreCarriedOutOrRefused) {
  const Misbehaviour& row = GetParam();
  FakeService service(row.flags);
  ASSERT_TRUE(service.ready());
  const SecureBytes secret = secureBytesOf("the secret of " + std::string(row.name));
  EXPECT_EQ(add(fakeItem, secret), row.addStatus);
  SecureBytes got;
  EXPECT_EQ(readInto(fakeItem, &got), row.readStatus);
  if (row.readStatus == errSecSuccess) {
    EXPECT_EQ(asText(got), asText(secret));
  } else {
    EXPECT_TRUE(got.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FakeServiceReplies,
    ::testing::Values(
        Misbehaviour{"Conforming", {}, errSecSuccess, errSecSuccess},
        Misbehaviour{
            "PlainSessionWhenDhIsNotSupported", {"--dh-not-supported"}, errSecSuccess, errSecSuccess},
        Misbehaviour{
            "FirstCallRefusedThenSentAgain", {"--unknown-method-first"}, errSecSuccess, errSecSuccess},
        Misbehaviour{"CreateItemPromptGivingTheItem", {"--create-prompt=item"}, errSecSuccess, errSecSuccess},
        Misbehaviour{"SecretOfAnotherSession", {"--foreign-session"}, errSecSuccess, errSecInternalComponent},
        Misbehaviour{"CreateItemAnsweringRootTwice",
                     {"--create-item-root"},
                     errSecInternalComponent,
                     errSecItemNotFound},
        Misbehaviour{"CreateItemPromptGivingRoot",
                     {"--create-prompt=root"},
                     errSecInternalComponent,
                     errSecItemNotFound},
        Misbehaviour{
            "MalformedSearchItems", {"--malformed=SearchItems"}, errSecSuccess, errSecInternalComponent},
        Misbehaviour{"MalformedGetSecret", {"--malformed=GetSecret"}, errSecSuccess, errSecInternalComponent},
        Misbehaviour{
            "MalformedOpenSession", {"--malformed=OpenSession"}, errSecInternalComponent, errSecItemNotFound},
        Misbehaviour{
            "MalformedReadAlias", {"--malformed=ReadAlias"}, errSecInternalComponent, errSecItemNotFound},
        Misbehaviour{
            "MalformedCreateItem", {"--malformed=CreateItem"}, errSecInternalComponent, errSecItemNotFound},
        Misbehaviour{"HundredThousandMatches", {"--extra-matches=100000"}, errSecSuccess, errSecSuccess}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// A locked collection that shows no items (KeePassXC's locked database):
// nothing found there is never reported absent before it was unlocked, and a
// person who dismisses the one dialog is not shown another.

enum class ItemCall { read, update, add, remove };

struct HiddenCase {
  const char* name = "";
  const char* answer = "";  // what the person answers the unlock prompt
  bool seeded = false;      // the item exists, hidden by the lock
  ItemCall call = ItemCall::read;
  OSStatus status = errSecSuccess;
};

void PrintTo(const HiddenCase& row, std::ostream* os) { *os << row.name; }

class LockedCollectionHidingItems : public ::testing::TestWithParam<HiddenCase> {};

TEST_P(LockedCollectionHidingItems, IsUnlockedOnceAndNeverLooksAbsent) {
  const HiddenCase& row = GetParam();
  char log[] = "/tmp/fake-prompts.XXXXXX";
  const int descriptor = mkstemp(log);
  ASSERT_GE(descriptor, 0);
  close(descriptor);
  std::vector<std::string> flags{std::string("--locked-hiding=") + row.answer,
                                 std::string("--prompt-log=") + log};
  if (row.seeded) flags.push_back("--seed=seeded secret");
  {
    FakeService service(flags);
    ASSERT_TRUE(service.ready());
    SecureBytes got;
    switch (row.call) {
      case ItemCall::read:
        EXPECT_EQ(readInto(fakeItem, &got), row.status);
        if (row.status == errSecSuccess) {
          EXPECT_EQ(asText(got), "seeded secret");
        }
        break;
      case ItemCall::update:
        EXPECT_EQ(update(fakeItem, secureBytesOf("new")), row.status);
        break;
      case ItemCall::add:
        EXPECT_EQ(add(fakeItem, secureBytesOf("new")), row.status);
        break;
      case ItemCall::remove:
        EXPECT_EQ(SecItemDelete(fakeItem), row.status);
        break;
    }
  }
  std::FILE* prompts = std::fopen(log, "r");
  ASSERT_NE(prompts, nullptr);
  int shown = 0;
  for (int c; (c = std::fgetc(prompts)) != EOF;) shown += c == '\n';
  std::fclose(prompts);
  unlink(log);
  EXPECT_EQ(shown, 1) << "one dialog, whatever the answer";
}

INSTANTIATE_TEST_SUITE_P(Table, LockedCollectionHidingItems,
                         ::testing::Values(HiddenCase{.name = "ReadFindsTheItemOnceUnlocked",
                                                      .answer = "unlock",
                                                      .seeded = true,
                                                      .call = ItemCall::read,
                                                      .status = errSecSuccess},
                                           HiddenCase{.name = "UpdateReachesTheItemOnceUnlocked",
                                                      .answer = "unlock",
                                                      .seeded = true,
                                                      .call = ItemCall::update,
                                                      .status = errSecSuccess},
                                           HiddenCase{.name = "DeleteReachesTheItemOnceUnlocked",
                                                      .answer = "unlock",
                                                      .seeded = true,
                                                      .call = ItemCall::remove,
                                                      .status = errSecSuccess},
                                           HiddenCase{.name = "AbsentOnlyOnceUnlocked",
                                                      .answer = "unlock",
                                                      .call = ItemCall::read,
                                                      .status = errSecItemNotFound},
                                           HiddenCase{.name = "DismissedReadIsLockedNotAbsent",
                                                      .answer = "dismiss",
                                                      .seeded = true,
                                                      .call = ItemCall::read,
                                                      .status = errSecInteractionNotAllowed},
                                           HiddenCase{.name = "DismissedDeleteIsLockedNotDone",
                                                      .answer = "dismiss",
                                                      .seeded = true,
                                                      .call = ItemCall::remove,
                                                      .status = errSecInteractionNotAllowed},
                                           HiddenCase{.name = "DismissedUpdateIsLocked",
                                                      .answer = "dismiss",
                                                      .seeded = true,
                                                      .call = ItemCall::update,
                                                      .status = errSecInteractionNotAllowed},
                                           HiddenCase{.name = "AddUnlocksThroughItsPrompt",
                                                      .answer = "unlock",
                                                      .call = ItemCall::add,
                                                      .status = errSecSuccess},
                                           HiddenCase{.name = "DismissedAddIsLocked",
                                                      .answer = "dismiss",
                                                      .call = ItemCall::add,
                                                      .status = errSecInteractionNotAllowed}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// Time: silence fails a run within seconds, a person at a dialog gets the
// prompt's time, and a slow service cannot stretch a run without end.

// A unix socket that answers authentication and then reads everything and
// answers nothing: a bus that never answers Hello.
class SilentBusAfterAuthentication {
 public:
  SilentBusAfterAuthentication() {
    char pattern[] = "/tmp/silent-bus.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    directory_ = pattern;
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/bus", directory_.c_str());
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0) {
      return;
    }
    thread_ = std::thread([this] {
      const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      connection_ = connection;
      // The server's side of authentication, a line at a time, as a bus
      // answers it; after BEGIN, everything is read and nothing answered.
      std::string lines;
      bool begun = false;
      char buffer[4096];
      for (;;) {
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        if (begun) {
          readAfterBegin_ = true;
          continue;
        }
        lines.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; !begun && (end = lines.find("\r\n")) != std::string::npos;) {
          std::string line = lines.substr(0, end);
          lines.erase(0, end + 2);
          if (!line.empty() && line.front() == '\0') line.erase(0, 1);  // the credentials byte
          std::string reply;
          if (line == "AUTH EXTERNAL") {
            reply = "DATA\r\n";  // an empty challenge: the client answers with DATA
          } else if (line.starts_with("AUTH EXTERNAL ") || line.starts_with("DATA")) {
            reply = "OK 0123456789abcdef0123456789abcdef\r\n";
          } else if (line == "NEGOTIATE_UNIX_FD") {
            reply = "AGREE_UNIX_FD\r\n";
          } else if (line == "BEGIN") {
            begun = true;
          } else {
            reply = "ERROR\r\n";
          }
          if (!reply.empty() && write(connection, reply.data(), reply.size()) < 0) break;
        }
        // The first message may come in the same read as BEGIN.
        if (begun && !lines.empty()) readAfterBegin_ = true;
      }
      close(connection);
    });
  }
  ~SilentBusAfterAuthentication() {
    if (connection_ >= 0) shutdown(connection_, SHUT_RDWR);
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    if (thread_.joinable()) thread_.join();
    unlink((directory_ + "/bus").c_str());
    rmdir(directory_.c_str());
  }
  std::string busAddress() const { return "unix:path=" + directory_ + "/bus"; }
  // The client finished authenticating and sent its first message (Hello).
  bool readAfterBegin() const { return readAfterBegin_; }

 private:
  std::atomic<bool> readAfterBegin_ = false;
  std::string directory_;
  int listener_ = -1;
  std::atomic<int> connection_ = -1;
  std::thread thread_;
};

enum class Peer { fakeService, socketNobodyAnswers, busNeverAnsweringHello };
enum class Operation { read, update };

struct Wait {
  const char* name = "";
  Peer peer = Peer::fakeService;
  std::vector<std::string> flags = {};
  Operation operation = Operation::read;
  OSStatus status = errSecSuccess;
  std::chrono::seconds atMost = 0s;   // hang detection, generous for a loaded machine
  std::chrono::seconds atLeast = 0s;  // the wait that had to be allowed
};

void PrintTo(const Wait& row, std::ostream* os) { *os << row.name; }

class Waiting : public ::testing::TestWithParam<Wait> {
 protected:
  void TearDown() override { disconnectFromSecretService(); }
};

TEST_P(Waiting, EndsInItsTime) {
  const Wait& row = GetParam();
  const SecureBytes secret = secureBytesOf("a secret worth waiting for");
  std::optional<FakeService> service;
  std::optional<test_support::ListeningTrap> trap;
  std::optional<SilentBusAfterAuthentication> silentBus;
  std::optional<ScopedVariable> address;
  switch (row.peer) {
    case Peer::fakeService:
      service.emplace(row.flags);
      ASSERT_TRUE(service->ready());
      break;
    case Peer::socketNobodyAnswers:
      trap.emplace();
      address.emplace("DBUS_SESSION_BUS_ADDRESS", trap->busAddress());
      break;
    case Peer::busNeverAnsweringHello:
      silentBus.emplace();
      address.emplace("DBUS_SESSION_BUS_ADDRESS", silentBus->busAddress());
      break;
  }
  const auto start = Clock::now();
  SecureBytes got;
  OSStatus status = errSecSuccess;
  if (row.operation == Operation::read) {
    if (row.peer == Peer::fakeService) {
      // The fake keeps items in memory: this one saves first, then reads.
      status = add(fakeItem, secret);
      if (status == errSecSuccess) status = readInto(fakeItem, &got);
    } else {
      status = readInto(fakeItem, &got);
    }
  } else {
    status = update(fakeItem, secret);
  }
  const auto elapsed = Clock::now() - start;
  std::printf("%s: status %d after %.1f s\n", row.name, status,
              std::chrono::duration<double>(elapsed).count());
  EXPECT_EQ(status, row.status);
  if (row.status == errSecSuccess && row.operation == Operation::read) {
    EXPECT_EQ(asText(got), asText(secret));
  }
  EXPECT_LT(elapsed, row.atMost);
  EXPECT_GE(elapsed, row.atLeast);
  if (silentBus) {
    EXPECT_TRUE(silentBus->readAfterBegin()) << "authentication was not finished";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Waiting,
                         ::testing::Values(Wait{.name = "SocketNobodyAnswers",
                                                .peer = Peer::socketNobodyAnswers,
                                                .operation = Operation::read,
                                                .status = errSecInternalComponent,
                                                .atMost = 12s},
                                           Wait{.name = "BusNeverAnsweringHello",
                                                .peer = Peer::busNeverAnsweringHello,
                                                .operation = Operation::read,
                                                .status = errSecInternalComponent,
                                                .atMost = 12s},
                                           Wait{.name = "SilentService",
                                                .peer = Peer::fakeService,
                                                .flags = {"--silent"},
                                                .operation = Operation::read,
                                                .status = errSecInternalComponent,
                                                .atMost = 12s},
                                           // A person at a dialog inside the first call: pings are answered.
                                           Wait{.name = "CallHeldWhilePingsAreAnswered",
                                                .peer = Peer::fakeService,
                                                .flags = {"--hold-first=8"},
                                                .operation = Operation::read,
                                                .status = errSecSuccess,
                                                .atMost = 40s,
                                                .atLeast = 8s},
                                           // Every call answered after 4 s, on 20 matches: each call alone is
                                           // in time, the run is not.
                                           Wait{.name = "SlowServiceOnManyMatches",
                                                .peer = Peer::fakeService,
                                                .flags = {"--delay=4", "--extra-matches=20"},
                                                .operation = Operation::update,
                                                .status = errSecInternalComponent,
                                                .atMost = 50s,
                                                .atLeast = 25s}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// No session bus at all

struct NoBus {
  const char* name;
  std::optional<std::string> runtimeDirectory;
};

void PrintTo(const NoBus& row, std::ostream* os) { *os << row.name; }

class NoSessionBus : public ::testing::TestWithParam<NoBus> {
 protected:
  void TearDown() override { disconnectFromSecretService(); }
};

TEST_P(NoSessionBus, IsNotAvailable) {
  const NoBus& row = GetParam();
  char file[] = "/tmp/runtime-file.XXXXXX";
  const int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  close(fd);
  std::optional<std::string> directory = row.runtimeDirectory;
  if (directory && *directory == "FILE") directory = file;
  ScopedVariable address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedVariable runtime("XDG_RUNTIME_DIR", directory);
  SecureBytes got;
  EXPECT_EQ(readInto(fakeItem, &got), errSecNotAvailable);
  EXPECT_EQ(add(fakeItem, secureBytesOf("x")), errSecNotAvailable);
  unlink(file);
}

INSTANTIATE_TEST_SUITE_P(Table, NoSessionBus,
                         ::testing::Values(NoBus{"NoAddressAtAll", std::nullopt},
                                           NoBus{"RuntimeDirectoryIsAFile", "FILE"},
                                           NoBus{"SocketPathTooLong", "/tmp/" + std::string(200, 'x')},
                                           NoBus{"NoSocketThere", "/nonexistent-runtime-directory"}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// A keyring as its owner lives with it: other clients' items beside ours,
// items whose secret a provider lost, and keyrings of any size.

// A file the fake service logs its calls (--call-log) or its prompts
// (--prompt-log) to, one line each.
class CallLog {
 public:
  CallLog() {
    const int descriptor = mkstemp(path_);
    if (descriptor >= 0) close(descriptor);
  }
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;
  ~CallLog() { unlink(path_); }
  std::string flag(const char* option = "--call-log") const { return std::string(option) + "=" + path_; }
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  char path_[32] = "/tmp/fake-calls.XXXXXX";
};

OSStatus status() {
  ItemQuery query = fakeItem;
  query.insert_or_assign(std::string(kSecMatchLimit), kSecMatchLimitOne);
  query.insert_or_assign(std::string(kSecReturnAttributes), true);
  ItemResult result;
  return SecItemCopyMatching(query, &result);
}

TEST(KeyringAsLived, ReadPrefersItsOwnItemToAnotherClientsListedFirst) {
  FakeService service({"--seed=ours", "--foreign-seed=theirs"});
  ASSERT_TRUE(service.ready());
  SecureBytes got;
  ASSERT_EQ(readInto(fakeItem, &got), errSecSuccess);
  EXPECT_EQ(asText(got), "ours");
}

// Our item and another client's with the same service and account, one of
// them in a locked collection (--in-vault) that the person at the unlock
// dialog unlocks or not: ours is read, unlocked where it must be, and a
// refused unlock ends the read without the other client's secret.
struct OwnFirstCase {
  const char* name = "";
  std::vector<std::string> flags = {};
  OSStatus status = errSecSuccess;
  std::string secret = "";  // what the read returns
  long prompts = 0;         // unlock dialogs shown
};

void PrintTo(const OwnFirstCase& row, std::ostream* os) { *os << row.name; }

class OwnItemFirst : public ::testing::TestWithParam<OwnFirstCase> {};

TEST_P(OwnItemFirst, AcrossLockedAndUnlockedMatches) {
  const OwnFirstCase& row = GetParam();
  CallLog prompts;
  std::vector<std::string> flags = row.flags;
  flags.push_back(prompts.flag("--prompt-log"));
  {
    FakeService service(flags);
    ASSERT_TRUE(service.ready());
    SecureBytes got;
    EXPECT_EQ(readInto(fakeItem, &got), row.status);
    EXPECT_EQ(asText(got), row.secret);
  }
  EXPECT_EQ(static_cast<long>(prompts.calls().size()), row.prompts);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OwnItemFirst,
    ::testing::Values(
        OwnFirstCase{
            .name = "OursLockedIsUnlockedAndRead",
            .flags = {"--seed=ours", "--foreign-seed=theirs", "--in-vault=seed", "--vault-answer=unlock"},
            .secret = "ours",
            .prompts = 1},
        OwnFirstCase{
            .name = "OursLockedAndTheUnlockRefusedGivesNoSecret",
            .flags = {"--seed=ours", "--foreign-seed=theirs", "--in-vault=seed", "--vault-answer=dismiss"},
            .status = errSecInteractionNotAllowed,
            .prompts = 1},
        OwnFirstCase{.name = "TheirsLockedIsLeftLocked",
                     .flags = {"--seed=ours", "--foreign-seed=theirs", "--in-vault=foreign"},
                     .secret = "ours"},
        OwnFirstCase{
            .name = "BothUnlocked", .flags = {"--seed=ours", "--foreign-seed=theirs"}, .secret = "ours"},
        // With no item of ours, another client's item is read as before.
        OwnFirstCase{.name = "TheirsAloneLockedIsUnlockedAndRead",
                     .flags = {"--foreign-seed=theirs", "--in-vault=foreign", "--vault-answer=unlock"},
                     .secret = "theirs",
                     .prompts = 1},
        OwnFirstCase{.name = "OursAloneLocked",
                     .flags = {"--seed=ours", "--in-vault=seed", "--vault-answer=unlock"},
                     .secret = "ours",
                     .prompts = 1}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// What items are called: a new item's label and attributes, and an item an
// earlier version saved (--seed: labelled "fake.example (local.zorbel.test)",
// with service, account and xdg:schema only), which gets them on its next
// save while another client's item keeps its own.

const std::map<std::string, std::string> currentAttributes{{"service", "local.zorbel.test"},
                                                           {"account", "fake.example"},
                                                           {"username", "fake.example"},
                                                           {"UserName", "fake.example"},
                                                           {"xdg:schema", "local.zorbel.GenericPassword"}};
const std::map<std::string, std::string> earlierAttributes{{"service", "local.zorbel.test"},
                                                           {"account", "fake.example"},
                                                           {"xdg:schema", "local.zorbel.GenericPassword"}};
const std::map<std::string, std::string> theirAttributes{{"service", "local.zorbel.test"},
                                                         {"account", "fake.example"}};
constexpr const char* currentLabel = "Zorbel secret: fake.example";
constexpr const char* earlierLabel = "fake.example (local.zorbel.test)";
constexpr const char* theirLabel = "Another client's item";

// The names of the items the fake lists for the test's item, by label.
std::map<std::string, std::map<std::string, std::string>> namesByLabel() {
  std::map<std::string, std::map<std::string, std::string>> names;
  for (const test_support::ItemNames& item :
       test_support::itemNames(secretProbe, "local.zorbel.test", "fake.example")) {
    names[item.label] = item.attributes;
  }
  return names;
}

// How many of the calls from the first'th on are the call.
long count(const std::vector<std::string>& calls, const std::string& call, std::size_t first = 0) {
  return static_cast<long>(std::count(calls.begin() + static_cast<std::ptrdiff_t>(first), calls.end(), call));
}

const std::string getAttributes = "Get org.freedesktop.Secret.Item.Attributes";
const std::string setAttributes = "Set org.freedesktop.Secret.Item.Attributes";
const std::string getLabel = "Get org.freedesktop.Secret.Item.Label";
const std::string setLabel = "Set org.freedesktop.Secret.Item.Label";

TEST(ItemNames, ANewItemIsNamedForPeopleAndOtherClients) {
  FakeService service({});
  ASSERT_TRUE(service.ready());
  ASSERT_EQ(add(fakeItem, secureBytesOf("new")), errSecSuccess);
  EXPECT_EQ(namesByLabel(),
            (std::map<std::string, std::map<std::string, std::string>>{{currentLabel, currentAttributes}}));
}

TEST(ItemNames, AnEarlierVersionsItemGetsThemOnItsNextSaveAndAnotherClientsKeepsItsOwn) {
  CallLog log;
  FakeService service({"--seed=old", "--foreign-seed=theirs", log.flag()});
  ASSERT_TRUE(service.ready());
  ASSERT_EQ(namesByLabel(), (std::map<std::string, std::map<std::string, std::string>>{
                                {earlierLabel, earlierAttributes}, {theirLabel, theirAttributes}}));
  std::size_t first = log.calls().size();  // the save's calls, not the probe's
  ASSERT_EQ(update(fakeItem, secureBytesOf("saved once")), errSecSuccess);
  std::vector<std::string> calls = log.calls();
  EXPECT_EQ(count(calls, getAttributes, first), 2) << "each match's attributes, once";
  EXPECT_EQ(count(calls, setAttributes, first), 1) << "ours only";
  EXPECT_EQ(count(calls, getLabel, first), 1) << "ours only";
  EXPECT_EQ(count(calls, setLabel, first), 1) << "ours only";
  EXPECT_EQ(namesByLabel(), (std::map<std::string, std::map<std::string, std::string>>{
                                {currentLabel, currentAttributes}, {theirLabel, theirAttributes}}));
  SecureBytes got;
  EXPECT_EQ(readInto(fakeItem, &got), errSecSuccess);
  EXPECT_EQ(asText(got), "saved once");

  // Named already: the next save only asks.
  first = log.calls().size();
  ASSERT_EQ(update(fakeItem, secureBytesOf("saved twice")), errSecSuccess);
  calls = log.calls();
  EXPECT_EQ(count(calls, getAttributes, first), 2);
  EXPECT_EQ(count(calls, setAttributes, first), 0);
  EXPECT_EQ(count(calls, getLabel, first) + count(calls, setLabel, first), 0) << "the label untouched";
  EXPECT_EQ(namesByLabel(), (std::map<std::string, std::map<std::string, std::string>>{
                                {currentLabel, currentAttributes}, {theirLabel, theirAttributes}}));
  EXPECT_EQ(readInto(fakeItem, &got), errSecSuccess);
  EXPECT_EQ(asText(got), "saved twice");
}

// kwalletd renames an entry set to the label it has already (it adds a
// number to it): a label that is current is left alone.
TEST(ItemNames, ALabelThatIsCurrentIsNotSetAgain) {
  CallLog log;
  FakeService service({"--seed=old", std::string("--seed-label=") + currentLabel, log.flag()});
  ASSERT_TRUE(service.ready());
  ASSERT_EQ(update(fakeItem, secureBytesOf("saved")), errSecSuccess);
  const std::vector<std::string> calls = log.calls();
  EXPECT_EQ(count(calls, setAttributes), 1);
  EXPECT_EQ(count(calls, getLabel), 1);
  EXPECT_EQ(count(calls, setLabel), 0);
  EXPECT_EQ(namesByLabel(),
            (std::map<std::string, std::map<std::string, std::string>>{{currentLabel, currentAttributes}}));
}

// kwalletd hands out an empty secret for an item whose wallet it lost in a
// crash; the programs never store one.
TEST(KeyringAsLived, ItemWithAnEmptySecretIsNoKey) {
  FakeService service({"--extra-matches=1"});  // one match, an item with an empty secret
  ASSERT_TRUE(service.ready());
  SecureBytes got;
  EXPECT_EQ(readInto(fakeItem, &got), errSecItemNotFound);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(status(), errSecSuccess) << "the item is listed";
}

// What tells a locked collection that hides its items is read only where
// one can hide: an unlocked collection's item list (every item path of the
// keyring) is never fetched.
TEST(KeyringAsLived, AbsentItemOfAnUnlockedKeyringCostsNoItemList) {
  CallLog log;
  FakeService service({log.flag()});
  ASSERT_TRUE(service.ready());
  SecureBytes got;
  EXPECT_EQ(readInto(fakeItem, &got), errSecItemNotFound);
  EXPECT_EQ(status(), errSecItemNotFound);
  EXPECT_EQ(update(fakeItem, secureBytesOf("x")), errSecItemNotFound);
  const std::vector<std::string> calls = log.calls();
  ASSERT_GE(std::count(calls.begin(), calls.end(), "SearchItems"), 3) << "the log holds every lookup";
  // The log names a property Get by its interface and name, whatever the
  // collection's path.
  for (const std::string& call : calls) {
    EXPECT_NE(call, "Get org.freedesktop.Secret.Collection.Items") << "an item list was fetched";
  }
}

TEST(KeyringAsLived, AbsentItemOfALockedKeyringReadsItsItemList) {
  const std::string items = "Get org.freedesktop.Secret.Collection.Items";
  CallLog log;
  FakeService service({log.flag(), "--locked-hiding=dismiss"});
  ASSERT_TRUE(service.ready());
  EXPECT_EQ(status(), errSecInteractionNotAllowed) << "locked never looks absent";
  const std::vector<std::string> calls = log.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), items), 1);
}

// ---------------------------------------------------------------------------
// The wallet written at once on kwalletd, wherever it serves the Secret
// Service: kwalletd's own interface is found on the service's connection,
// at the path of Plasma 5's or Plasma 6's kwalletd, and a kwalletd that
// holds the write (a dialog of its own) delays a change only a little.

struct WalletWrite {
  const char* name;
  std::vector<std::string> flags;
  std::vector<std::string> written;  // the org.kde.KWallet calls that write the wallet
};

void PrintTo(const WalletWrite& row, std::ostream* os) { *os << row.name; }

class WalletWrites : public ::testing::TestWithParam<WalletWrite> {};

TEST_P(WalletWrites, FollowTheChangeOnlyWhereKwalletdServes) {
  const WalletWrite& row = GetParam();
  CallLog log;
  std::vector<std::string> flags = row.flags;
  flags.push_back(log.flag());
  FakeService service(flags);
  ASSERT_TRUE(service.ready());
  const auto start = Clock::now();
  EXPECT_EQ(add(fakeItem, secureBytesOf("kept at once")), errSecSuccess);
  EXPECT_EQ(update(fakeItem, secureBytesOf("kept at once, again")), errSecSuccess);
  EXPECT_EQ(SecItemDelete(fakeItem), errSecSuccess);
  // A held write is given up after its own short bound, three times here:
  // never the run's person time.
  EXPECT_LT(Clock::now() - start, 30s);
  std::vector<std::string> written;
  for (const std::string& call : log.calls()) {
    if (call.starts_with("KWallet ") && !call.starts_with("KWallet isEnabled")) written.push_back(call);
  }
  EXPECT_EQ(written, row.written);
}

std::vector<std::string> writesAt(const std::string& path, int changes) {
  std::vector<std::string> calls;
  for (int change = 0; change < changes; ++change) {
    for (const char* member : {"isOpen", "open", "sync", "close"}) {
      calls.push_back(std::string("KWallet ") + member + " " + path);
    }
  }
  return calls;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WalletWrites,
    ::testing::Values(WalletWrite{"NotKwalletd", {}, {}},
                      WalletWrite{"Plasma5", {"--kwallet=5"}, writesAt("/modules/kwalletd5", 3)},
                      WalletWrite{"Plasma6", {"--kwallet=6"}, writesAt("/modules/kwalletd6", 3)},
                      WalletWrite{"BusyKwalletd",
                                  {"--kwallet=5", "--kwallet-busy"},
                                  {"KWallet isOpen /modules/kwalletd5", "KWallet open /modules/kwalletd5",
                                   "KWallet isOpen /modules/kwalletd5", "KWallet open /modules/kwalletd5",
                                   "KWallet isOpen /modules/kwalletd5", "KWallet open /modules/kwalletd5"}}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace zorbel
