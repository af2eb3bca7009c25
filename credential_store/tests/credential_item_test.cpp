#include "credential_item.h"

#include <gtest/gtest.h>

#include "recording_item_services.h"

namespace zorbel {
namespace {

using testing::recordingItemServices;

const CredentialItem item{"local.zorbel.credentials", "groq"};

ItemQuery expectedBase() {
  return ItemQuery{{std::string(kSecClass), kSecClassGenericPassword},
                   {std::string(kSecAttrService), std::string("local.zorbel.credentials")},
                   {std::string(kSecAttrAccount), std::string("groq")}};
}

ItemQuery with(ItemQuery query, std::string_view key, ItemValue value) {
  query.insert_or_assign(std::string(key), std::move(value));
  return query;
}

class CredentialItemTest : public ::testing::Test {
 protected:
  void SetUp() override { recordingItemServices().reset(); }
  std::vector<testing::RecordedCall>& calls() { return recordingItemServices().calls; }
  void script(std::initializer_list<OSStatus> statuses) {
    for (OSStatus status : statuses) recordingItemServices().answers.push_back({status, {}});
  }
};

TEST_F(CredentialItemTest, BaseQueryHoldsExactlyClassServiceAndAccount) {
  EXPECT_EQ(baseQuery(item), expectedBase());
  EXPECT_EQ(baseQuery({"s", " Mixed Case "}).at(std::string(kSecAttrAccount)),
            ItemValue(std::string(" Mixed Case ")));
}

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
  const SecureBytes secret = secureBytesOf(std::string("\0\xFF key", 6));
  recordingItemServices().answers.push_back({errSecSuccess, secret});
  LookupOutcome found = lookUpItem(baseQuery(item), ReturnKind::data);
  EXPECT_EQ(found.status, errSecSuccess);
  EXPECT_EQ(std::get<SecureBytes>(found.result), secret);

  for (OSStatus status : {errSecItemNotFound, errSecInteractionNotAllowed, OSStatus{-1}}) {
    recordingItemServices().answers.push_back({status, {}});
    EXPECT_EQ(lookUpItem(baseQuery(item), ReturnKind::attributes).status, status);
  }
}

TEST_F(CredentialItemTest, SaveOfANewItemUpdatesThenAdds) {
  const ItemQuery query = baseQuery(item);
  const SecureBytes secret = secureBytesOf("gsk_secret");
  script({errSecItemNotFound, errSecDuplicateItem});
  EXPECT_EQ(saveItemData(query, secret), errSecDuplicateItem) << "the add's status is the save's";
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_EQ(calls()[0].function, "SecItemUpdate");
  EXPECT_EQ(calls()[0].query, expectedBase());
  EXPECT_EQ(calls()[0].attributes, (ItemQuery{{std::string(kSecValueData), secret}}));
  EXPECT_EQ(calls()[1].function, "SecItemAdd");
  EXPECT_EQ(calls()[1].query, with(with(expectedBase(), kSecValueData, secret), kSecAttrAccessible,
                                   kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly));
  EXPECT_FALSE(calls()[1].resultAsked);
  EXPECT_EQ(query, expectedBase());
}

TEST_F(CredentialItemTest, SaveAddsOnlyAfterNotFound) {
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

}  // namespace
}  // namespace zorbel
