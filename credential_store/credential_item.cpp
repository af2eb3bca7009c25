/*
 * Builds requests that name a generic-password item by service and account, and passes them to the
 * item functions, handing statuses back unchanged. Saving first tries an update and only adds the
 * item when the update finds none.
 */
#include "credential_item.h"

namespace zorbel {

ItemQuery baseQuery(const CredentialItem& item) {
  ItemQuery query;
  query.insert_or_assign(std::string(kSecClass), kSecClassGenericPassword);
  query.insert_or_assign(std::string(kSecAttrService), item.service);
  query.insert_or_assign(std::string(kSecAttrAccount), item.account);
  return query;
}

LookupOutcome lookUpItem(const ItemQuery& query, ReturnKind kind) {
  LookupOutcome outcome;
  outcome.request = query;
  outcome.request.insert_or_assign(std::string(kSecMatchLimit), kSecMatchLimitOne);
  const std::string_view returnKey = kind == ReturnKind::data ? kSecReturnData : kSecReturnAttributes;
  outcome.request.insert_or_assign(std::string(returnKey), true);
  // The backend leaves the result untouched when nothing matches, so starting from monostate makes
  // a miss read as absent.
  outcome.result = std::monostate{};
  outcome.status = SecItemCopyMatching(outcome.request, &outcome.result);
  return outcome;
}

OSStatus saveItemData(const ItemQuery& query, SecureBytes secret) {
  ItemQuery attributesToUpdate;
  attributesToUpdate.insert_or_assign(std::string(kSecValueData), std::move(secret));
  const OSStatus updateStatus = SecItemUpdate(query, attributesToUpdate);
  // Success and keystore failures both end here; only a missing item leads to an add.
  if (updateStatus != errSecItemNotFound) {
    return updateStatus;
  }
  ItemQuery addRequest = query;
  // The secret is moved from the update request into the add request, so no second copy is made.
  addRequest.insert_or_assign(std::string(kSecValueData),
                              std::move(attributesToUpdate.at(std::string(kSecValueData))));
  addRequest.insert_or_assign(std::string(kSecAttrAccessible),
                              kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
  return SecItemAdd(addRequest, nullptr);
}

OSStatus deleteItem(const ItemQuery& query) { return SecItemDelete(query); }

}  // namespace zorbel
