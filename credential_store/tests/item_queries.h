#pragma once

// Queries for the item functions (keychain_item_services.h) as the tests of
// the item functions write them: the item named by service and account, a
// lookup of it, and its secret added, changed and read.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "keychain_item_services.h"
#include "test_environment.h"

namespace zorbel::test_support {

// The generic password item of the service and account.
inline ItemQuery base(const std::string& service, const std::string& account) {
  return {{std::string(kSecClass), kSecClassGenericPassword},
          {std::string(kSecAttrService), service},
          {std::string(kSecAttrAccount), account}};
}

inline ItemQuery with(ItemQuery query, std::string_view key, ItemValue value) {
  query.insert_or_assign(std::string(key), std::move(value));
  return query;
}

// An account name of the running test's own, so that tests never share
// items.
inline std::string uniqueAccount() { return uniqueName(".example"); }

// A lookup of the one item, returning what returnKey asks for.
inline ItemQuery lookup(const ItemQuery& query, std::string_view returnKey) {
  return with(with(query, kSecMatchLimit, kSecMatchLimitOne), returnKey, true);
}

inline OSStatus add(const ItemQuery& query, const SecureBytes& secret) {
  return SecItemAdd(with(with(query, kSecValueData, secret), kSecAttrAccessible,
                         kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly),
                    nullptr);
}

inline OSStatus update(const ItemQuery& query, const SecureBytes& secret) {
  return SecItemUpdate(query, {{std::string(kSecValueData), secret}});
}

// The item's secret, when the lookup succeeds and returns one.
inline std::optional<SecureBytes> read(const ItemQuery& query, OSStatus* statusOut = nullptr) {
  ItemResult result;
  const OSStatus status = SecItemCopyMatching(lookup(query, kSecReturnData), &result);
  if (statusOut != nullptr) *statusOut = status;
  if (status != errSecSuccess) return std::nullopt;
  const SecureBytes* bytes = std::get_if<SecureBytes>(&result);
  return bytes == nullptr ? std::nullopt : std::optional<SecureBytes>(*bytes);
}

// The lookup's status; whatever secret it returns, whatever the status, is
// copied into secret.
inline OSStatus readInto(const ItemQuery& query, SecureBytes* secret) {
  ItemResult result;
  const OSStatus status = SecItemCopyMatching(lookup(query, kSecReturnData), &result);
  if (const auto* bytes = std::get_if<SecureBytes>(&result); bytes != nullptr) *secret = *bytes;
  return status;
}

}  // namespace zorbel::test_support
