// The credential layer (credential_item.h) against the recording stand-in for
// the item functions, no keyring: the requests it sends and what it makes of
// the answers; and the stand-in itself against the item functions' contract.

#include "credential_item.h"

#include <gtest/gtest.h>

#include "item_queries.h"
#include "item_services_contract.h"
#include "recording_item_services.h"

namespace zorbel {
namespace {

using test_support::ItemServicesContract;
using test_support::MalformedRequest;
using test_support::malformedRequests;
using test_support::send;

using test_support::recordingItemServices;
using test_support::with;

// The stand-in keeps the contract every backend keeps, so that what the
// flows are tested against behaves as a keystore does.
INSTANTIATE_TEST_SUITE_P(MemoryStore, ItemServicesContract,
                         ::testing::Values(test_support::ItemServicesBackend{
                             "memory", [] { recordingItemServices().reset(); }, nullptr}));

// The one item the tests use. expectedBase builds its base query through test_support, apart from
// the code under test, so each comparison checks baseQuery against a second construction.
const CredentialItem item{"local.zorbel.credentials", "groq"};

ItemQuery expectedBase() { return test_support::base("local.zorbel.credentials", "groq"); }

class CredentialItemTest : public ::testing::Test {
 protected:
  // Each test starts with no recorded calls, no queued answers and no stored items.
  void SetUp() override { recordingItemServices().reset(); }
  std::vector<test_support::RecordedCall>& calls() { return recordingItemServices().calls; }
  // Queues one answer with no result bytes for each status, in the order given.
  void script(std::initializer_list<OSStatus> statuses) {
    for (OSStatus status : statuses) recordingItemServices().answers.push_back({status, {}});
  }
};

TEST_F(CredentialItemTest, BaseQueryHoldsExactlyClassServiceAndAccount) {
  EXPECT_EQ(baseQuery(item), expectedBase());
  // The account is kept as given: its spaces and mixed case are neither trimmed nor folded.
  EXPECT_EQ(baseQuery({"s", " Mixed Case "}).at(std::string(kSecAttrAccount)),
            ItemValue(std::string(" Mixed Case ")));
}

// Each ReturnKind gives exactly one SecItemCopyMatching call. Its request is the base query plus
// kSecMatchLimitOne and one return key set to true. It asks for a result, and the caller's query
// is left as it was.
TEST_F(CredentialItemTest, LookupRequestHoldsFiveEntriesWithOneReturnKey) {
  const ItemQuery query = baseQuery(item);
  for (const auto& [kind, key] : {std::pair{ReturnKind::data, kSecReturnData},
                                  std::pair{ReturnKind::attributes, kSecReturnAttributes}}) {
    SCOPED_TRACE(std::string(key));
    recordingItemServices().reset();
    const LookupOutcome outcome = lookUpItem(query, kind);
    const ItemQuery expected = with(with(expectedBase(), kSecMatchLimit, kSecMatchLimitOne), key, true);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].function, "SecItemCopyMatching");
    EXPECT_EQ(calls()[0].query, expected);
    EXPECT_TRUE(calls()[0].resultAsked);
    EXPECT_EQ(outcome.request, expected);
    EXPECT_EQ(query, expectedBase()) << "the base query must not change";
  }
}

TEST_F(CredentialItemTest, LookupHandsBackStatusAndResultUnchanged) {
  // Six bytes, a NUL and 0xFF among them, so the result must be handed back as bytes and not cut
  // at the NUL or repaired as text.
  const SecureBytes secret = secureBytesOf(std::string("\0\xFF key", 6));
  recordingItemServices().answers.push_back({errSecSuccess, secret});
  LookupOutcome found = lookUpItem(baseQuery(item), ReturnKind::data);
  EXPECT_EQ(found.status, errSecSuccess);
  EXPECT_EQ(std::get<SecureBytes>(found.result), secret);

  // Failure statuses, including the unlisted -1, come back from lookUpItem unchanged.
  for (OSStatus status : {errSecItemNotFound, errSecInteractionNotAllowed, OSStatus{-1}}) {
    recordingItemServices().answers.push_back({status, {}});
    EXPECT_EQ(lookUpItem(baseQuery(item), ReturnKind::attributes).status, status);
  }
}

TEST_F(CredentialItemTest, SaveOfANewItemUpdatesThenAdds) {
  const ItemQuery query = baseQuery(item);
  const SecureBytes secret = secureBytesOf("gsk_secret");
  // The update answers not-found, so an add follows. The add is scripted to fail as a duplicate,
  // which shows the save returns the add's status and not the update's.
  script({errSecItemNotFound, errSecDuplicateItem});
  EXPECT_EQ(saveItemData(query, secret), errSecDuplicateItem) << "the add's status is the save's";
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_EQ(calls()[0].function, "SecItemUpdate");
  EXPECT_EQ(calls()[0].query, expectedBase());
  EXPECT_EQ(calls()[0].attributes, (ItemQuery{{std::string(kSecValueData), secret}}));
  EXPECT_EQ(calls()[1].function, "SecItemAdd");
  // The add carries the secret and an accessibility class on top of the base query. It asks for no
  // result.
  EXPECT_EQ(calls()[1].query, with(with(expectedBase(), kSecValueData, secret), kSecAttrAccessible,
                                   kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly));
  EXPECT_FALSE(calls()[1].resultAsked);
  EXPECT_EQ(query, expectedBase());
}

TEST_F(CredentialItemTest, SaveAddsOnlyAfterNotFound) {
  // Every update status except not-found ends the save after that one call and is returned as it
  // stands, success included.
  for (OSStatus updateStatus : {errSecSuccess, errSecInteractionNotAllowed, errSecDuplicateItem,
                                errSecInternalComponent, errSecNotAvailable, OSStatus{25300}}) {
    SCOPED_TRACE(updateStatus);
    recordingItemServices().reset();
    script({updateStatus});
    EXPECT_EQ(saveItemData(baseQuery(item), secureBytesOf("gsk_secret")), updateStatus);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].function, "SecItemUpdate");
  }
}

TEST_F(CredentialItemTest, SaveStoresTheBytesAsTheyCome) {
  // Bytes that text handling could alter (a NUL, CR, LF and 0xFF) reach both the update's
  // attributes and the add's query unchanged.
  const SecureBytes secret = secureBytesOf(std::string(" \0\r\n\xFF ", 6));
  script({errSecItemNotFound, errSecSuccess});
  EXPECT_EQ(saveItemData(baseQuery(item), secret), errSecSuccess);
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_EQ(std::get<SecureBytes>(calls()[0].attributes.at(std::string(kSecValueData))), secret);
  EXPECT_EQ(std::get<SecureBytes>(calls()[1].query.at(std::string(kSecValueData))), secret);
}

TEST_F(CredentialItemTest, DeleteSendsTheBaseQueryAndHandsBackItsStatus) {
  for (OSStatus status : {errSecSuccess, errSecItemNotFound, errSecInternalComponent}) {
    recordingItemServices().reset();
    script({status});
    EXPECT_EQ(deleteItem(baseQuery(item)), status);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].function, "SecItemDelete");
    EXPECT_EQ(calls()[0].query, expectedBase());
  }
}

// What the stand-in adds to the contract suite that runs on it
// (MemoryStore/ItemServicesContract): it records the requests it refuses, the
// suite's own table of malformed requests; and it can hold an item another
// program stored under the same names, which no backend-neutral test can set
// up.
TEST_F(CredentialItemTest, StandInRefusesMalformedRequestsAndRecordsThem) {
  // Each malformed request from the contract suite's table is refused with errSecParam and stores
  // nothing. It is still recorded exactly as sent, with no result asked.
  const std::vector<MalformedRequest> requests = malformedRequests("local.zorbel.credentials", "groq");
  std::vector<test_support::RecordedCall> recorded;
  for (const MalformedRequest& request : requests) {
    EXPECT_EQ(send(request), errSecParam) << request.what;
    recorded.push_back({request.function, request.query, request.attributes, false});
  }
  EXPECT_TRUE(recordingItemServices().items.empty());
  EXPECT_EQ(calls().size(), requests.size()) << "refused requests are recorded too";
  EXPECT_EQ(calls(), recorded) << "each as it was sent";
}

TEST_F(CredentialItemTest, StandInHandsOutItsOwnItemBeforeAForeignOne) {
  // Two items under the same service and account: a foreign one listed first and an own one
  // second. The lookup must still return the own item's bytes.
  recordingItemServices().items = {
      {"local.zorbel.credentials", "groq", secureBytesOf("foreign"), false},
      {"local.zorbel.credentials", "groq", secureBytesOf("own"), true},
  };
  LookupOutcome found = lookUpItem(baseQuery(item), ReturnKind::data);
  EXPECT_EQ(found.status, errSecSuccess);
  EXPECT_EQ(found.result, ItemResult(secureBytesOf("own")));
  // Saving and deleting act on every matching item: both end up holding the new bytes, and then
  // both are removed.
  EXPECT_EQ(saveItemData(baseQuery(item), secureBytesOf("gsk_both_updated")), errSecSuccess);
  for (const auto& stored : recordingItemServices().items)
    EXPECT_EQ(stored.data, secureBytesOf("gsk_both_updated"));
  EXPECT_EQ(deleteItem(baseQuery(item)), errSecSuccess);
  EXPECT_TRUE(recordingItemServices().items.empty()) << "every matching item is removed";
}

}  // namespace
}  // namespace zorbel
