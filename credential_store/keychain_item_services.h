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

// The contract of the four item functions, which every backend keeps:
//
// - An item is named by its service and its account, two texts compared byte
//   for byte (no folding, trimming or normalising): the same account under
//   two services is two items.
// - An item's data is a byte sequence, kept and handed back unchanged, every
//   byte value included.
// - A data lookup of an item whose data is empty reads as not found: it
//   answers errSecItemNotFound, as when no item matches (SecItemCopyMatching
//   says why).
// - Every request names the item with exactly these three entries:
//
//     kSecClass        kSecClassGenericPassword (a constant, not a text)
//     kSecAttrService  a text
//     kSecAttrAccount  a text
//
//   and holds only the further entries each function lists below.
// - A request with an entry missing, an entry of another kind or value, or an
//   entry of another key is answered errSecParam, and nothing is looked up,
//   changed or reported; *result is then left as it was.
// - Statuses besides errSecSuccess, errSecItemNotFound and errSecParam are
//   failures of the keystore, the same for every function:
//
//     errSecNotAvailable           no keystore to talk to (no session bus, or
//                                  no Secret Service on it)
//     errSecInteractionNotAllowed  an item or collection the function had to
//                                  unlock stayed locked (the unlock dialog
//                                  was dismissed, or none could be shown); a
//                                  locked item never looks absent
//     errSecNoDefaultKeychain      SecItemAdd only: there is no collection to
//                                  create the item in
//     errSecInternalComponent      any other failure of the keystore or of
//                                  the way to it
//
// - After a failure the items are as they were or partly changed, item by
//   item: no item is left holding part of its new data.
// - errSecDuplicateItem is never answered: SecItemAdd replaces an existing
//   item.

// Finds one item and hands back its data or its attributes. The query holds
// the three naming entries and
//
//   kSecMatchLimit   kSecMatchLimitOne (may be left out: one is found anyway)
//
// and exactly one of these, set to true:
//
//   kSecReturnData        *result becomes the item's data (SecureBytes),
//                         the stored bytes unchanged
//   kSecReturnAttributes  *result becomes an AttributeRecord holding exactly
//                         kSecAttrService and kSecAttrAccount with the item's
//                         service and account
//
// result may be null; only the status is then answered. When no item matches,
// the answer is errSecItemNotFound and *result is left as it was. Where
// several items match, a data lookup hands back the data of one that these
// functions created (one carrying the backend's own mark) before that of any
// other. A data lookup of an item whose data is empty answers
// errSecItemNotFound: the programs never store an empty secret, so such an
// item is one a keystore lost in a crash, not a secret. An attributes lookup
// answers from the keystore's listing of items alone: it reads no item's data
// and unlocks no item the listing shows, so it finds an item with empty data
// too, and an item listed in a locked collection without asking anyone. Only
// a locked collection that lists no items at all is unlocked to be searched,
// so that a locked item never looks absent.
OSStatus SecItemCopyMatching(const ItemQuery& query, ItemResult* result);

// Creates the item that the attributes describe: the three naming entries and
//
//   kSecValueData       the data, a byte sequence (SecureBytes); may be empty
//   kSecAttrAccessible  kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly (may
//                       be left out: every item is kept so)
//
// When an item with the same service and account exists already (one that
// these functions created), its data is replaced by the new data and the
// answer is errSecSuccess; one item remains. Two processes adding the same
// item at once leave one item. There is no result: result may be null, and
// on errSecSuccess *result (when given) becomes std::monostate.
OSStatus SecItemAdd(const ItemQuery& attributes, ItemResult* result);

// Replaces the data of every item that the query selects. The query holds the
// three naming entries and nothing else; attributesToUpdate holds exactly one
// entry, kSecValueData with the new data (SecureBytes). When no item matches,
// the answer is errSecItemNotFound and no item is created.
OSStatus SecItemUpdate(const ItemQuery& query, const ItemQuery& attributesToUpdate);

// Removes every item that the query selects. The query holds the three naming
// entries and nothing else. When no item matches, the answer is
// errSecItemNotFound.
OSStatus SecItemDelete(const ItemQuery& query);

}  // namespace zorbel
