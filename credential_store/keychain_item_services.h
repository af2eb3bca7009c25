#pragma once

// The four item functions through which every secret is kept, and the
// attribute keys, constant values and statuses they speak in. The functions
// are implemented by the keystore backend that the build selects.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "secure_buffer.h"

namespace zorbel {

// Status of every item function. Only errSecSuccess and errSecItemNotFound are
// told apart by the programs; every other value is a failure.
using OSStatus = std::int32_t;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecNotAvailable = -25291;
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;
inline constexpr OSStatus errSecNoDefaultKeychain = -25307;
inline constexpr OSStatus errSecInternalComponent = -2070;
inline constexpr OSStatus errSecParam = -50;

// Attribute keys.
inline constexpr std::string_view kSecClass = "class";
inline constexpr std::string_view kSecAttrService = "service";
inline constexpr std::string_view kSecAttrAccount = "account";
inline constexpr std::string_view kSecValueData = "data";
inline constexpr std::string_view kSecAttrAccessible = "accessible";
inline constexpr std::string_view kSecMatchLimit = "match-limit";
inline constexpr std::string_view kSecReturnData = "return-data";
inline constexpr std::string_view kSecReturnAttributes = "return-attributes";

// A constant value of the item functions, distinct from a text value.
struct SecConstant {
  std::string_view name;
  friend bool operator==(const SecConstant&, const SecConstant&) = default;
};

inline constexpr SecConstant kSecClassGenericPassword{"generic-password"};
inline constexpr SecConstant kSecMatchLimitOne{"one"};
inline constexpr SecConstant kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly{
    "after-first-unlock-this-device-only"};

// One value of a request: a constant, a text, a boolean or a byte sequence.
using ItemValue = std::variant<SecConstant, std::string, bool, SecureBytes>;

// A request to the item functions: attribute key to value, each key at most
// once; the order of entries has no meaning.
using ItemQuery = std::map<std::string, ItemValue, std::less<>>;

// What a lookup returns for kSecReturnAttributes.
using AttributeRecord = std::map<std::string, std::string, std::less<>>;

// The object a lookup hands back: absent, the item's data, or its attributes.
using ItemResult = std::variant<std::monostate, SecureBytes, AttributeRecord>;

// Finds one item. On errSecSuccess, *result (when given) holds the item's data
// or attributes, as the query's return key asks.
OSStatus SecItemCopyMatching(const ItemQuery& query, ItemResult* result);

// Creates the item that the attributes describe. No result is returned.
OSStatus SecItemAdd(const ItemQuery& attributes, ItemResult* result);

// Replaces, in the items that the query selects, what attributesToUpdate holds.
OSStatus SecItemUpdate(const ItemQuery& query, const ItemQuery& attributesToUpdate);

// Removes every item that the query selects.
OSStatus SecItemDelete(const ItemQuery& query);

}  // namespace zorbel
