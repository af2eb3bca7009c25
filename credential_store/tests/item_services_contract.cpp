// The contract of the item functions, as a suite every backend's tests run
// (item_services_contract.h): against the recording stand-in and against
// each Secret Service provider.

#include "item_services_contract.h"

#include <optional>
#include <ostream>
#include <string>

#include "item_queries.h"
#include "keychain_item_services.h"

namespace zorbel::test_support {

// Printing a backend by its name labels each instantiated contract test with the backend it ran
// against.
void PrintTo(const ItemServicesBackend& backend, std::ostream* out) { *out << backend.name; }

// A request is printed by its description, the same text each expectation in
// MalformedRequestsAreRefused streams on failure.
void PrintTo(const MalformedRequest& request, std::ostream* out) { *out << request.what; }

// Every request is derived from one well-formed query, either by erasing a key or by adding or
// replacing one entry with a value of the wrong type or an unexpected constant. Each erase works
// on its own copy, so the other entries stay and the request differs from a valid one only by the
// named fault.
std::vector<MalformedRequest> malformedRequests(const std::string& service, const std::string& account) {
  const ItemQuery query = base(service, account);
  ItemQuery noClass = query;
  noClass.erase(std::string(kSecClass));
  ItemQuery noService = query;
  noService.erase(std::string(kSecAttrService));
  ItemQuery noAccount = query;
  noAccount.erase(std::string(kSecAttrAccount));
  // One secret serves two roles: it is valid data for adds and lookups, and it is a value of the
  // wrong type (bytes) for the service in the last delete row.
  const SecureBytes secret = secureBytesOf("secret");
  // data is a valid change set on its own. The update rows pair it with a bad query, or extend it
  // with an account, so that the bad part is only what the row's description names.
  const ItemQuery data = {{std::string(kSecValueData), secret}};
  const std::string copyMatching = "SecItemCopyMatching";
  // Lookups are refused for a missing class or service, a byte-valued account, no return key or
  // both, a false return key, a match limit other than one, or data in the query. Adds need byte
  // data and only known keys and constants. Updates need data alone as the change and must not
  // select by data. Deletes need an account, text-free types in the right places, and no match
  // limit.
  return {
      {"lookup without a class", copyMatching, lookup(noClass, kSecReturnData), {}},
      {"lookup without a service", copyMatching, lookup(noService, kSecReturnAttributes), {}},
      {"lookup with an account of bytes",
       copyMatching,
       lookup(with(query, kSecAttrAccount, secureBytesOf(account)), kSecReturnData),
       {}},
      {"lookup without a return key", copyMatching, with(query, kSecMatchLimit, kSecMatchLimitOne), {}},
      {"lookup with both return keys",
       copyMatching,
       with(lookup(query, kSecReturnData), kSecReturnAttributes, true),
       {}},
      {"lookup with a false return key", copyMatching, with(query, kSecReturnData, false), {}},
      {"lookup with the match limit and a false return key",
       copyMatching,
       with(with(query, kSecMatchLimit, kSecMatchLimitOne), kSecReturnData, false),
       {}},
      {"lookup with another match limit",
       copyMatching,
       with(with(query, kSecMatchLimit, SecConstant{"all"}), kSecReturnData, true),
       {}},
      {"lookup with data", copyMatching, with(lookup(query, kSecReturnData), kSecValueData, secret), {}},
      {"add without data", "SecItemAdd", query, {}},
      {"add with data as a text", "SecItemAdd", with(query, kSecValueData, std::string("secret")), {}},
      {"add with a class of another kind",
       "SecItemAdd",
       with(with(query, kSecValueData, secret), kSecClass, std::string("generic-password")),
       {}},
      {"add with another accessibility",
       "SecItemAdd",
       with(with(query, kSecValueData, secret), kSecAttrAccessible, SecConstant{"always"}),
       {}},
      {"add with an unknown key",
       "SecItemAdd",
       with(with(query, kSecValueData, secret), "label", std::string("groq")),
       {}},
      {"update with nothing to change", "SecItemUpdate", query, {}},
      {"update of the account as well", "SecItemUpdate", query,
       with(data, kSecAttrAccount, std::string("x"))},
      {"update with data as a text",
       "SecItemUpdate",
       query,
       {{std::string(kSecValueData), std::string("x")}}},
      {"update without a service", "SecItemUpdate", noService, data},
      {"update selecting by data", "SecItemUpdate", with(query, kSecValueData, secret), data},
      {"delete without an account", "SecItemDelete", noAccount, {}},
      {"delete with a class as a text",
       "SecItemDelete",
       with(query, kSecClass, std::string("generic-password")),
       {}},
      {"delete with a service of bytes", "SecItemDelete", with(query, kSecAttrService, secret), {}},
      {"delete with a match limit", "SecItemDelete", with(query, kSecMatchLimit, kSecMatchLimitOne), {}},
  };
}

// Dispatches by function name. Passing nullptr as the result gives each call nowhere to write, so
// only the status is compared.
OSStatus send(const MalformedRequest& request) {
  if (request.function == "SecItemCopyMatching") return SecItemCopyMatching(request.query, nullptr);
  if (request.function == "SecItemAdd") return SecItemAdd(request.query, nullptr);
  if (request.function == "SecItemUpdate") return SecItemUpdate(request.query, request.attributes);
  if (request.function == "SecItemDelete") return SecItemDelete(request.query);
  // An unknown function name records a failure here. errSecSuccess is returned so that the
  // caller's errSecParam expectation fails as well.
  ADD_FAILURE() << request.what << ": no item function " << request.function;
  return errSecSuccess;
}

namespace {

// A fresh unique account guarantees the item is absent, even on a keystore that keeps items from
// earlier runs, so all four functions must answer errSecItemNotFound.
TEST_P(ItemServicesContract, MissingItemIsNotFoundForEveryFunction) {
  const ItemQuery query = base("local.zorbel.test", uniqueAccount());
  ItemResult result;
  EXPECT_EQ(SecItemCopyMatching(lookup(query, kSecReturnData), &result), errSecItemNotFound);
  EXPECT_EQ(SecItemCopyMatching(lookup(query, kSecReturnAttributes), &result), errSecItemNotFound);
  EXPECT_EQ(update(query, secureBytesOf("x")), errSecItemNotFound);
  EXPECT_EQ(SecItemDelete(query), errSecItemNotFound);
}

// The secret is 768 bytes: every value from 0 to 255, three times over. Zero bytes, high bytes and
// sequences that are not valid text must all come back unchanged.
TEST_P(ItemServicesContract, EveryByteValueRoundTrips) {
  const ItemQuery query = base("local.zorbel.test", uniqueAccount());
  SecureBytes secret;
  for (int round = 0; round < 3; ++round) {
    for (int value = 0; value < 256; ++value) secret.push_back(static_cast<std::uint8_t>(value));
  }
  ASSERT_EQ(add(query, secret), errSecSuccess);
  EXPECT_EQ(read(query), secret);
}

// The second delete must find nothing. That shows the update changed the one stored item instead
// of adding another beside it.
TEST_P(ItemServicesContract, UpdateReplacesTheDataOfTheOneItem) {
  const ItemQuery query = base("local.zorbel.test", uniqueAccount());
  ASSERT_EQ(add(query, secureBytesOf("first")), errSecSuccess);
  EXPECT_EQ(update(query, secureBytesOf("second")), errSecSuccess);
  EXPECT_EQ(read(query), secureBytesOf("second"));
  EXPECT_EQ(SecItemDelete(query), errSecSuccess);
  EXPECT_EQ(SecItemDelete(query), errSecItemNotFound) << "one item was stored, and it is gone";
}

// Both adds succeed and leave a single item holding the later secret: after one delete, the read
// finds nothing.
TEST_P(ItemServicesContract, AddOfAnExistingItemReplacesIt) {
  const ItemQuery query = base("local.zorbel.test", uniqueAccount());
  ASSERT_EQ(add(query, secureBytesOf("first")), errSecSuccess);
  ASSERT_EQ(add(query, secureBytesOf("second")), errSecSuccess);
  EXPECT_EQ(read(query), secureBytesOf("second"));
  EXPECT_EQ(SecItemDelete(query), errSecSuccess);
  EXPECT_EQ(read(query), std::nullopt);
}

// The whole record is compared, so any entry beyond service and account fails the test. That
// includes the class and accessibility that add was given.
TEST_P(ItemServicesContract, AttributeLookupHoldsTheServiceAndTheAccount) {
  const std::string account = uniqueAccount();
  const ItemQuery query = base("local.zorbel.test", account);
  ASSERT_EQ(add(query, secureBytesOf("secret")), errSecSuccess);
  ItemResult result;
  ASSERT_EQ(SecItemCopyMatching(lookup(query, kSecReturnAttributes), &result), errSecSuccess);
  EXPECT_TRUE(std::holds_alternative<AttributeRecord>(result));
  const AttributeRecord expected{{std::string(kSecAttrService), "local.zorbel.test"},
                                 {std::string(kSecAttrAccount), account}};
  EXPECT_EQ(result, ItemResult(expected));
}

// result starts out holding bytes, so the test can see SecItemAdd reset it to monostate rather
// than leave the old value. This call also passes no accessibility, unlike the add helper.
TEST_P(ItemServicesContract, AddHandsBackNoResult) {
  const ItemQuery query = base("local.zorbel.test", uniqueAccount());
  ItemResult result = secureBytesOf("left over");
  ASSERT_EQ(SecItemAdd(with(query, kSecValueData, secureBytesOf("secret")), &result), errSecSuccess);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(result));
  EXPECT_EQ(read(query), secureBytesOf("secret"));
}

// A lookup that asks for no result still finds the item, and one that finds
// nothing leaves the result as it was.
TEST_P(ItemServicesContract, LookupWithoutAResultAnswersTheStatusAlone) {
  // The first call passes nullptr and must answer normally even on a miss. The result pre-filled
  // with "untouched" then shows that a miss writes nothing into it.
  const ItemQuery query = base("local.zorbel.test", uniqueAccount());
  EXPECT_EQ(SecItemCopyMatching(lookup(query, kSecReturnData), nullptr), errSecItemNotFound);
  ItemResult result = secureBytesOf("untouched");
  EXPECT_EQ(SecItemCopyMatching(lookup(query, kSecReturnData), &result), errSecItemNotFound);
  EXPECT_EQ(result, ItemResult(secureBytesOf("untouched")));
  ASSERT_EQ(add(query, secureBytesOf("secret")), errSecSuccess);
  EXPECT_EQ(SecItemCopyMatching(lookup(query, kSecReturnData), nullptr), errSecSuccess);
  EXPECT_EQ(SecItemCopyMatching(lookup(query, kSecReturnAttributes), nullptr), errSecSuccess);
}

// The service is part of an item's identity: the adds under test-a and test-b each keep their own
// secret, and test-c finds neither.
TEST_P(ItemServicesContract, SameAccountUnderTwoServicesIsTwoItems) {
  const std::string account = uniqueAccount();
  ASSERT_EQ(add(base("local.zorbel.test-a", account), secureBytesOf("a")), errSecSuccess);
  ASSERT_EQ(add(base("local.zorbel.test-b", account), secureBytesOf("b")), errSecSuccess);
  EXPECT_EQ(read(base("local.zorbel.test-a", account)), secureBytesOf("a"));
  EXPECT_EQ(read(base("local.zorbel.test-b", account)), secureBytesOf("b"));
  EXPECT_EQ(read(base("local.zorbel.test-c", account)), std::nullopt);
}

// A trailing space and a changed first character each make a different account, and both lookups
// must miss.
TEST_P(ItemServicesContract, AccountsAreExactTexts) {
  const std::string account = uniqueAccount();
  ASSERT_EQ(add(base("local.zorbel.test", account), secureBytesOf("lower")), errSecSuccess);
  EXPECT_EQ(read(base("local.zorbel.test", account + " ")), std::nullopt);
  std::string upper = account;
  // XOR with 0x20 flips the ASCII case bit. A letter changes case and any other character becomes
  // a different one, so the account always changes.
  upper[0] = static_cast<char>(upper[0] ^ 0x20);
  EXPECT_EQ(read(base("local.zorbel.test", upper)), std::nullopt);
}

// Removing one of two items under the same service leaves the other.
TEST_P(ItemServicesContract, DeleteRemovesOnlyTheNamedItem) {
  // The removed account ends with the kept one, so a backend that matched accounts by suffix
  // rather than exactly would delete or read the wrong item.
  const std::string account = uniqueAccount();
  ASSERT_EQ(add(base("local.zorbel.test", account), secureBytesOf("kept")), errSecSuccess);
  ASSERT_EQ(add(base("local.zorbel.test", "other." + account), secureBytesOf("removed")), errSecSuccess);
  EXPECT_EQ(SecItemDelete(base("local.zorbel.test", "other." + account)), errSecSuccess);
  EXPECT_EQ(read(base("local.zorbel.test", account)), secureBytesOf("kept"));
  EXPECT_EQ(read(base("local.zorbel.test", "other." + account)), std::nullopt);
}

// The programs never store an empty secret: an item with empty data is one a
// keystore lost in a crash. A data lookup does not hand it out as a secret,
// while an attributes lookup, which reads no data, still sees the item.
TEST_P(ItemServicesContract, EmptyDataIsNotFoundByADataLookupOnly) {
  // An empty secret is stored the way a lost item looks. The update that follows succeeds, which
  // shows it finds the item that the data lookup hid.
  const ItemQuery query = base("local.zorbel.test", uniqueAccount());
  ASSERT_EQ(add(query, SecureBytes{}), errSecSuccess);
  ItemResult result;
  EXPECT_EQ(SecItemCopyMatching(lookup(query, kSecReturnData), &result), errSecItemNotFound);
  EXPECT_EQ(SecItemCopyMatching(lookup(query, kSecReturnAttributes), &result), errSecSuccess);
  EXPECT_EQ(update(query, secureBytesOf("restored")), errSecSuccess);
  EXPECT_EQ(read(query), secureBytesOf("restored"));
}

// Requests outside the contract are refused before anything is looked up,
// changed or created.
TEST_P(ItemServicesContract, MalformedRequestsAreRefused) {
  // One account is used for the whole table. After every refusal it is read back, which shows that
  // no request, not even a refused add, created the item.
  const std::string account = uniqueAccount();
  for (const MalformedRequest& request : malformedRequests("local.zorbel.test", account)) {
    EXPECT_EQ(send(request), errSecParam) << request.what;
  }
  EXPECT_EQ(read(base("local.zorbel.test", account)), std::nullopt) << "nothing was created";
}

}  // namespace
}  // namespace zorbel::test_support
