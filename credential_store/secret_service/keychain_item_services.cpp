// The four item functions on the Secret Service: what each request asks
// for, and the client calls that carry it out (secret_service_client.h).

#include "../keychain_item_services.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "secret_service_backend.h"
#include "secret_service_client.h"

namespace zorbel {
namespace {

using secret_service::ObjectPaths;
using secret_service::Outcome;
using secret_service::Request;
using secret_service::SecretServiceClient;

template <typename T>
const T* entry(const ItemQuery& query, std::string_view key) {
  const auto found = query.find(key);
  return found == query.end() ? nullptr : std::get_if<T>(&found->second);
}

// The four functions, for what each request may hold.
enum class Function { copyMatching, add, update, remove };

// Whether an entry beyond the three naming ones belongs in the function's
// request, with a value of the right kind.
bool fits(Function function, std::string_view key, const ItemValue& value) {
  const auto* constant = std::get_if<SecConstant>(&value);
  const auto* flag = std::get_if<bool>(&value);
  switch (function) {
    case Function::copyMatching:
      if (key == kSecMatchLimit) return constant != nullptr && *constant == kSecMatchLimitOne;
      return (key == kSecReturnData || key == kSecReturnAttributes) && flag != nullptr && *flag;
    case Function::add:
      if (key == kSecValueData) return std::holds_alternative<SecureBytes>(value);
      return key == kSecAttrAccessible && constant != nullptr &&
             *constant == kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly;
    case Function::update:
    case Function::remove:
      return false;
  }
  return false;
}

// The request, when the query holds exactly what the function's contract
// allows (keychain_item_services.h); errSecParam otherwise.
Outcome<Request> parseRequest(const ItemQuery& query, Function function) {
  const SecConstant* itemClass = entry<SecConstant>(query, kSecClass);
  const std::string* service = entry<std::string>(query, kSecAttrService);
  const std::string* account = entry<std::string>(query, kSecAttrAccount);
  if (itemClass == nullptr || *itemClass != kSecClassGenericPassword || service == nullptr ||
      account == nullptr) {
    return {errSecParam, {}};
  }
  for (const auto& [key, value] : query) {
    const bool naming = key == kSecClass || key == kSecAttrService || key == kSecAttrAccount;
    if (!naming && !fits(function, key, value)) return {errSecParam, {}};
  }
  Request request{*service, *account};
  request.returnData = query.contains(kSecReturnData);
  request.data = entry<SecureBytes>(query, kSecValueData);
  if (function == Function::copyMatching && request.returnData == query.contains(kSecReturnAttributes)) {
    return {errSecParam, {}};  // one return key, never both
  }
  if (function == Function::add && request.data == nullptr) return {errSecParam, {}};
  return {errSecSuccess, std::move(request)};
}

SecretServiceClient& client() {
  static SecretServiceClient service;
  return service;
}

// The opening every item function shares: the request read from the query,
// and the connection made; a change (save or delete) is announced, so that
// it waits for its turn and is kept on disk.
Outcome<Request> open(const ItemQuery& query, Function function) {
  Outcome<Request> request = parseRequest(query, function);
  if (!request.ok()) return request;
  SecretServiceClient& service = client();
  request.status = service.connect();
  if (request.ok() && function != Function::copyMatching) service.beginChange();
  return request;
}

}  // namespace

void disconnectFromSecretService() { client().disconnect(); }

OSStatus SecItemCopyMatching(const ItemQuery& query, ItemResult* result) {
  const Outcome<Request> request = open(query, Function::copyMatching);
  if (!request.ok()) return request.status;
  SecretServiceClient& service = client();
  if (!request.value.returnData) {
    const OSStatus status = service.isListed(request.value);
    if (status == errSecSuccess && result != nullptr) {
      *result = AttributeRecord{{std::string(kSecAttrService), request.value.service},
                                {std::string(kSecAttrAccount), request.value.account}};
    }
    return status;
  }
  const Outcome<std::string> item = service.findItemToRead(request.value);
  if (!item.ok()) return item.status;
  Outcome<SecureBytes> secret = service.getSecret(item.value);
  // The programs never store an empty secret: kwalletd hands one out for an
  // item deleted a moment ago, or one whose wallet it lost in a crash.
  if (secret.ok() && secret.value.empty()) return errSecItemNotFound;
  if (secret.ok() && result != nullptr) *result = std::move(secret.value);
  return secret.status;
}

OSStatus SecItemUpdate(const ItemQuery& query, const ItemQuery& attributesToUpdate) {
  const SecureBytes* secret = entry<SecureBytes>(attributesToUpdate, kSecValueData);
  if (secret == nullptr || attributesToUpdate.size() != 1) return errSecParam;
  const Outcome<Request> request = open(query, Function::update);
  if (!request.ok()) return request.status;
  SecretServiceClient& service = client();
  const Outcome<ObjectPaths> items = service.findItems(request.value);
  if (!items.ok()) return items.status;
  // Whether an item of ours still has an earlier version's names.
  const std::vector<secret_service::PendingCall> attributes = service.askAttributes(items.value);
  const std::string* updated = nullptr;
  for (std::size_t index = 0; index < items.value.size(); ++index) {
    const std::string& item = items.value[index];
    const OSStatus status = service.setSecret(item, *secret);
    if (status == errSecItemNotFound) continue;  // deleted meanwhile by another process
    if (status != errSecSuccess) return status;
    service.giveCurrentNames(request.value, item, *attributes[index]);
    updated = &item;
  }
  if (updated == nullptr) return errSecItemNotFound;
  service.keepChange(*updated);
  return errSecSuccess;
}

OSStatus SecItemAdd(const ItemQuery& attributes, ItemResult* result) {
  const Outcome<Request> request = open(attributes, Function::add);
  if (!request.ok()) return request.status;
  SecretServiceClient& service = client();
  const Outcome<std::string> created = service.createItem(request.value, *request.value.data);
  if (!created.ok()) return created.status;
  service.keepChange(created.value);
  if (result != nullptr) *result = std::monostate{};
  return errSecSuccess;
}

OSStatus SecItemDelete(const ItemQuery& query) {
  const Outcome<Request> request = open(query, Function::remove);
  if (!request.ok()) return request.status;
  SecretServiceClient& service = client();
  const Outcome<ObjectPaths> items = service.findItems(request.value);
  if (!items.ok()) return items.status;
  for (const std::string& item : items.value) {
    const OSStatus status = service.deleteItem(item);
    if (status != errSecSuccess && status != errSecItemNotFound) return status;  // gone already is fine
  }
  service.keepChange(items.value.front());
  return errSecSuccess;
}

}  // namespace zorbel
