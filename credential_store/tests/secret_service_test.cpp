// The Secret Service backend against each real provider, gnome-keyring,
// KWallet and KeePassXC (a locked keyring on gnome-keyring alone, 5,000
// sessions on KWallet alone, no Secret Service on a bare bus): run only
// inside scripts/with-private-keyring, never on a user's own keyring. The
// contract every backend keeps (item_services_contract.cpp) runs here as
// SecretService/ItemServicesContract; this file holds what is the Secret
// Service's own: other clients, sessions, the bus, locked keyrings.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "item_queries.h"
#include "item_services_contract.h"
#include "keychain_item_services.h"
#include "program_run.h"
#include "secret_service/secret_service_backend.h"
#include "test_environment.h"

namespace zorbel {
namespace {

using test_support::add;
using test_support::base;
using test_support::ItemServicesContract;
using test_support::lookup;
using test_support::read;
using test_support::uniqueAccount;
using test_support::update;

class SecretServiceTest : public ::testing::Test {
 protected:
  void TearDown() override { disconnectFromSecretService(); }
};

INSTANTIATE_TEST_SUITE_P(SecretService, ItemServicesContract,
                         ::testing::Values(test_support::ItemServicesBackend{"secret-service", nullptr,
                                                                             disconnectFromSecretService}));

TEST_F(SecretServiceTest, ItemsAreVisibleToOtherSecretServiceClients) {
  const std::string account = uniqueAccount();
  ASSERT_EQ(add(base("local.zorbel.test", account), secureBytesOf("shared with secret-tool")), errSecSuccess);
  test_support::ProgramOptions options;
  options.arguments = {"lookup", "service", "local.zorbel.test", "account", account};
  const test_support::ProgramRun run = test_support::runProgram("/usr/bin/secret-tool", options);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "shared with secret-tool");
}

// One encrypted session per secret: a fresh key exchange every time, so a
// fault that strikes one exchange in a few hundred shows up here.
TEST_F(SecretServiceTest, AThousandSessionsCarryTheirSecretsExactly) {
  const ItemQuery query = base("local.zorbel.test", uniqueAccount());
  std::mt19937 random(20261213);
  std::uniform_int_distribution<int> length(1, 64);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int session = 0; session < 1000; ++session) {
    SecureBytes secret(static_cast<std::size_t>(length(random)));
    for (auto& b : secret) b = static_cast<std::uint8_t>(byte(random));
    const OSStatus status = session == 0 ? add(query, secret) : update(query, secret);
    disconnectFromSecretService();
    ASSERT_EQ(status, errSecSuccess) << "session " << session;
    OSStatus readStatus = errSecSuccess;
    ASSERT_EQ(read(query, &readStatus), secret) << "session " << session << ", status " << readStatus;
    disconnectFromSecretService();
  }
}

// Statistical: 5,000 sessions, each on a connection of its own, half saves
// and half reads of random secrets. A key exchange that a provider misreads
// once in a hundred sessions fails here almost surely; none may. The secrets
// are text, as the programs store (KWallet keeps secrets as text).
TEST_F(SecretServiceTest, ManySessionsFiveThousandEachAgreeOnTheirKey) {
  const ItemQuery query = base("local.zorbel.test", uniqueAccount());
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> length(1, 64);
  std::uniform_int_distribution<int> character(0x20, 0x7E);
  constexpr int sessions = 5000;
  int failures = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int session = 0; session < sessions; session += 2) {
    SecureBytes secret(static_cast<std::size_t>(length(random)));
    for (auto& b : secret) b = static_cast<std::uint8_t>(character(random));
    const OSStatus saved = session == 0 ? add(query, secret) : update(query, secret);
    disconnectFromSecretService();
    OSStatus readStatus = errSecSuccess;
    const bool readBack = zorbel::read(query, &readStatus) == secret;
    disconnectFromSecretService();
    if (saved == errSecSuccess && readBack) continue;
    if (++failures <= 5)
      ADD_FAILURE() << "session " << session << ": save " << saved << ", read " << readStatus;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%d sessions in %.1f s (%.2f ms each), %d failed\n", sessions, seconds,
              seconds * 1000 / sessions, failures);
  EXPECT_EQ(failures, 0);
}

TEST_F(SecretServiceTest, NoBusIsNotAvailable) {
  OSStatus status = errSecSuccess;
  {
    test_support::ScopedVariable noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    read(base("local.zorbel.test", uniqueAccount()), &status);
  }
  EXPECT_EQ(status, errSecNotAvailable);
}

// A locked collection whose unlock prompt nobody can answer: the items there
// are neither read, changed, removed nor reported missing. gnome-keyring
// lists them while locked, so an attributes lookup finds them without a
// dialog.
TEST(LockedKeyring, EveryFunctionReportsInteractionNotAllowed) {
  const ItemQuery stored = base("local.zorbel.test", "stored.example");
  ASSERT_EQ(add(stored, secureBytesOf("kept")), errSecSuccess);
  disconnectFromSecretService();
  test_support::lockTestKeyring();
  ItemResult result;
  EXPECT_EQ(SecItemCopyMatching(lookup(stored, kSecReturnData), &result), errSecInteractionNotAllowed);
  EXPECT_EQ(SecItemCopyMatching(lookup(stored, kSecReturnAttributes), &result), errSecSuccess);
  EXPECT_EQ(update(stored, secureBytesOf("changed")), errSecInteractionNotAllowed);
  EXPECT_EQ(SecItemDelete(stored), errSecInteractionNotAllowed);
  EXPECT_EQ(add(base("local.zorbel.test", "new.example"), secureBytesOf("new")), errSecInteractionNotAllowed);
  EXPECT_EQ(
      SecItemCopyMatching(lookup(base("local.zorbel.test", "missing.example"), kSecReturnData), &result),
      errSecItemNotFound)
      << "a search still tells a missing item apart";
  disconnectFromSecretService();
}

TEST(NoSecretService, BusWithoutTheServiceIsNotAvailable) {
  const ItemQuery query = base("local.zorbel.test", "any.example");
  ItemResult result;
  EXPECT_EQ(SecItemCopyMatching(lookup(query, kSecReturnData), &result), errSecNotAvailable);
  EXPECT_EQ(add(query, secureBytesOf("x")), errSecNotAvailable);
  EXPECT_EQ(SecItemDelete(query), errSecNotAvailable);
  disconnectFromSecretService();
}

}  // namespace
}  // namespace zorbel
