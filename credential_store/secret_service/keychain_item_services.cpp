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

}  // namespace

void disconnectFromSecretService() { client().disconnect(); }

OSStatus SecItemCopyMatching(const ItemQuery& query, ItemResult* result) {
  const Outcome<Request> request = parseRequest(query);
  if (!request.ok()) return request.status;
  SecretServiceClient& service = client();
  OSStatus status = service.connect();
  if (status != errSecSuccess) return status;
  const Outcome<ObjectPaths> items = service.findItems(request.value, false);
  if (!items.ok()) return items.status;
  if (!request.value.returnData) {
    if (result != nullptr) {
      *result = AttributeRecord{{std::string(kSecAttrService), request.value.service},
                                {std::string(kSecAttrAccount), request.value.account}};
    }
    return errSecSuccess;
  }
  const std::string& item = items.value.front();
  Outcome<SecureBytes> secret = service.getSecret(item);
  if (secret.ok() && secret.value.empty()) {
    // kwalletd hands out an empty secret for an item that another process
    // deleted a moment ago: an empty secret counts only while its item is
    // still there.
    const Outcome<ObjectPaths> again = service.findItems(request.value, false);
    if (!again.ok()) return again.status;
    if (std::ranges::find(again.value, item) == again.value.end()) return errSecItemNotFound;
  }
  if (secret.ok() && result != nullptr) *result = std::move(secret.value);
  return secret.status;
}

OSStatus SecItemUpdate(const ItemQuery& query, const ItemQuery& attributesToUpdate) {
  const Outcome<Request> request = parseRequest(query);
  if (!request.ok()) return request.status;
  const SecureBytes* secret = entry<SecureBytes>(attributesToUpdate, kSecValueData);
  if (secret == nullptr || attributesToUpdate.size() != 1) return errSecParam;
  SecretServiceClient& service = client();
  OSStatus status = service.connect();
  if (status != errSecSuccess) return status;
  const Outcome<ObjectPaths> items = service.findItems(request.value, true);
  if (!items.ok()) return items.status;
  bool updated = false;
  for (const std::string& item : items.value) {
    status = service.setSecret(item, *secret);
    if (status == errSecItemNotFound) continue;  // deleted meanwhile by another process
    if (status != errSecSuccess) return status;
    updated = true;
  }
  return updated ? errSecSuccess : errSecItemNotFound;
}

OSStatus SecItemAdd(const ItemQuery& attributes, ItemResult* result) {
  const Outcome<Request> request = parseRequest(attributes);
  if (!request.ok()) return request.status;
  if (request.value.data == nullptr) return errSecParam;
  SecretServiceClient& service = client();
  OSStatus status = service.connect();
  if (status != errSecSuccess) return status;
  status = service.createItem(request.value, *request.value.data);
  if (status == errSecSuccess && result != nullptr) *result = std::monostate{};
  return status;
}

OSStatus SecItemDelete(const ItemQuery& query) {
  const Outcome<Request> request = parseRequest(query);
  if (!request.ok()) return request.status;
  SecretServiceClient& service = client();
  OSStatus status = service.connect();
  if (status != errSecSuccess) return status;
  const Outcome<ObjectPaths> items = service.findItems(request.value, true);
  if (!items.ok()) return items.status;
  for (const std::string& item : items.value) {
    status = service.deleteItem(item);
    if (status != errSecSuccess && status != errSecItemNotFound) return status;  // gone already is fine
  }
  return errSecSuccess;
}

}  // namespace zorbel
