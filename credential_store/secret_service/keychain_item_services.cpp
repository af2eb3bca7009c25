// The four item functions on the Secret Service: what each request asks
// for, and the client calls that carry it out (secret_service_client.h).

#include "../keychain_item_services.h"

#include <algorithm>
#include <string>
#include <string_view>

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

Outcome<Request> parseRequest(const ItemQuery& query) {
  const SecConstant* itemClass = entry<SecConstant>(query, kSecClass);
  const std::string* service = entry<std::string>(query, kSecAttrService);
  const std::string* account = entry<std::string>(query, kSecAttrAccount);
  if (itemClass == nullptr || *itemClass != kSecClassGenericPassword || service == nullptr ||
      account == nullptr) {
    return {errSecParam, {}};
  }
  Request request{*service, *account};
  const bool* returnData = entry<bool>(query, kSecReturnData);
  request.returnData = returnData != nullptr && *returnData;
  request.data = entry<SecureBytes>(query, kSecValueData);
  return {errSecSuccess, std::move(request)};
}

SecretServiceClient& client() {
  static SecretServiceClient service;
  return service;
}

// The opening every item function shares: the request read from the query,
// and the connection made; a change (save or delete) is announced, so that
// it waits for its turn and is kept on disk.
enum class Kind { lookup, change };
Outcome<Request> open(const ItemQuery& query, Kind kind) {
  Outcome<Request> request = parseRequest(query);
  if (!request.ok()) return request;
  SecretServiceClient& service = client();
  request.status = service.connect();
  if (request.ok() && kind == Kind::change) service.beginChange();
  return request;
}

}  // namespace

void disconnectFromSecretService() { client().disconnect(); }

OSStatus SecItemCopyMatching(const ItemQuery& query, ItemResult* result) {
  const Outcome<Request> request = open(query, Kind::lookup);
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
  Outcome<ObjectPaths> items = service.findItems(request.value, false);
  if (!items.ok()) return items.status;
  const OSStatus status = service.ownItemsFirst(request.value, items.value);
  if (status != errSecSuccess) return status;
  Outcome<SecureBytes> secret = service.getSecret(items.value.front());
  // The programs never store an empty secret: kwalletd hands one out for an
  // item deleted a moment ago, or one whose wallet it lost in a crash.
  if (secret.ok() && secret.value.empty()) return errSecItemNotFound;
  if (secret.ok() && result != nullptr) *result = std::move(secret.value);
  return secret.status;
}

OSStatus SecItemUpdate(const ItemQuery& query, const ItemQuery& attributesToUpdate) {
  const SecureBytes* secret = entry<SecureBytes>(attributesToUpdate, kSecValueData);
  if (secret == nullptr || attributesToUpdate.size() != 1) return errSecParam;
  const Outcome<Request> request = open(query, Kind::change);
  if (!request.ok()) return request.status;
  SecretServiceClient& service = client();
  const Outcome<ObjectPaths> items = service.findItems(request.value, true);
  if (!items.ok()) return items.status;
  const std::string* updated = nullptr;
  for (const std::string& item : items.value) {
    const OSStatus status = service.setSecret(item, *secret);
    if (status == errSecItemNotFound) continue;  // deleted meanwhile by another process
    if (status != errSecSuccess) return status;
    updated = &item;
  }
  if (updated == nullptr) return errSecItemNotFound;
  service.keepChange(*updated);
  return errSecSuccess;
}

OSStatus SecItemAdd(const ItemQuery& attributes, ItemResult* result) {
  const Outcome<Request> request = open(attributes, Kind::change);
  if (!request.ok()) return request.status;
  if (request.value.data == nullptr) return errSecParam;
  SecretServiceClient& service = client();
  const Outcome<std::string> created = service.createItem(request.value, *request.value.data);
  if (!created.ok()) return created.status;
  service.keepChange(created.value);
  if (result != nullptr) *result = std::monostate{};
  return errSecSuccess;
}

OSStatus SecItemDelete(const ItemQuery& query) {
  const Outcome<Request> request = open(query, Kind::change);
  if (!request.ok()) return request.status;
  SecretServiceClient& service = client();
  const Outcome<ObjectPaths> items = service.findItems(request.value, true);
  if (!items.ok()) return items.status;
  for (const std::string& item : items.value) {
    const OSStatus status = service.deleteItem(item);
    if (status != errSecSuccess && status != errSecItemNotFound) return status;  // gone already is fine
  }
  service.keepChange(items.value.front());
  return errSecSuccess;
}

}  // namespace zorbel
