// The four item functions on the Secret Service: what each request asks
// for, and the client calls that carry it out (secret_service_client.h); a
// save's or a delete's steps beyond that are the KeyringChange's
// (keyring_change.h).

#include "../keychain_item_services.h"

#include <string>
#include <string_view>

#include "keyring_change.h"
#include "secret_service_backend.h"

namespace zorbel {
namespace {

using secret_service::KeyringChange;
using secret_service::KeyringTurn;
using secret_service::ObjectPaths;
using secret_service::Outcome;
using secret_service::Request;
using secret_service::SecretServiceClient;
using secret_service::WalletSync;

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

// This process's one connection to the Secret Service, and what it keeps
// across item functions: the turn, and whether the provider is kwalletd.
struct Backend {
  SecretServiceClient client;
  KeyringTurn turn{client.connection()};
  WalletSync walletSync{client.connection()};
};

Backend& backend() {
  static Backend instance;
  return instance;
}

// The request read from the query, and the connection made.
Outcome<Request> connectFor(const ItemQuery& query, Function function) {
  Outcome<Request> request = parseRequest(query, function);
  if (request.ok()) request.status = backend().client.connect();
  return request;
}

KeyringChange beginChange() {
  Backend& instance = backend();
  return KeyringChange(instance.client, instance.turn, instance.walletSync);
}

}  // namespace

void disconnectFromSecretService() {
  Backend& instance = backend();
  instance.turn.reset();
  instance.walletSync.reset();
  instance.client.disconnect();
}

OSStatus SecItemCopyMatching(const ItemQuery& query, ItemResult* result) {
  const Outcome<Request> request = connectFor(query, Function::copyMatching);
  if (!request.ok()) return request.status;
  SecretServiceClient& service = backend().client;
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
  const Outcome<Request> request = connectFor(query, Function::update);
  if (!request.ok()) return request.status;
  KeyringChange change = beginChange();
  const Outcome<ObjectPaths> items = change.lookUp(request.value);
  if (!items.ok()) return items.status;
  bool updated = false;
  for (const std::string& item : items.value) {
    const OSStatus status = change.setSecret(item, request.value, *secret);
    if (status == errSecItemNotFound) continue;  // deleted meanwhile by another process
    if (status != errSecSuccess) return status;
    updated = true;
  }
  if (!updated) return errSecItemNotFound;
  change.keep();
  return errSecSuccess;
}

OSStatus SecItemAdd(const ItemQuery& attributes, ItemResult* result) {
  const Outcome<Request> request = connectFor(attributes, Function::add);
  if (!request.ok()) return request.status;
  KeyringChange change = beginChange();
  const Outcome<std::string> collection = change.create(request.value, *request.value.data);
  if (!collection.ok()) return collection.status;
  change.keep();
  if (result != nullptr) *result = std::monostate{};
  return errSecSuccess;
}

OSStatus SecItemDelete(const ItemQuery& query) {
  const Outcome<Request> request = connectFor(query, Function::remove);
  if (!request.ok()) return request.status;
  KeyringChange change = beginChange();
  const Outcome<ObjectPaths> items = change.lookUp(request.value);
  if (!items.ok()) return items.status;
  for (const std::string& item : items.value) {
    const OSStatus status = change.remove(item);
    if (status != errSecSuccess && status != errSecItemNotFound) return status;  // gone already is fine
  }
  change.keep();
  return errSecSuccess;
}

}  // namespace zorbel
