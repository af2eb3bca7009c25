// What an item is called in the keyring (item_mapping.h).

#include "item_mapping.h"

namespace zorbel::secret_service {
namespace {

constexpr const char* usernameAttribute = "username";
constexpr const char* keepassUserNameAttribute = "UserName";

// What each program's secrets are, in a person's words.
struct Kind {
  std::string_view service;
  std::string_view what;
  // Left out of the account where it ends the account: "Supabase" in the
  // label says it already, and the label stays short enough for the
  // windows' default widths.
  std::string_view accountSuffix;
};
// kindOf compares the service exactly; any service not listed here gets otherKind.
constexpr Kind kinds[] = {
    {"local.zorbel.provider-credentials", "Zorbel API key", ""},
    {"local.zorbel.credentials", "Zorbel API key", ""},
    {"local.zorbel.accounts", "Zorbel Supabase secret", ".supabase.co"},
};
constexpr Kind otherKind{"", "Zorbel secret", ""};

const Kind& kindOf(std::string_view service) {
  for (const Kind& kind : kinds) {
    if (kind.service == service) return kind;
  }
  return otherKind;
}

// Returns the first attribute of that name, or null; the pointer stays valid only while attributes
// is unchanged.
const std::string* valueOf(const Attributes& attributes, std::string_view name) {
  for (const auto& [key, value] : attributes) {
    if (key == name) return &value;
  }
  return nullptr;
}

}  // namespace

Attributes lookupAttributes(std::string_view service, std::string_view account) {
  return {{serviceAttribute, std::string(service)}, {accountAttribute, std::string(account)}};
}

Attributes ownLookupAttributes(std::string_view service, std::string_view account) {
  Attributes attributes = lookupAttributes(service, account);
  attributes.emplace_back(schemaAttribute, schemaName);
  return attributes;
}

Attributes storedAttributes(std::string_view service, std::string_view account) {
  Attributes attributes = lookupAttributes(service, account);
  // Order: service, account, username, UserName, xdg:schema.
  attributes.emplace_back(usernameAttribute, std::string(account));
  attributes.emplace_back(keepassUserNameAttribute, std::string(account));
  attributes.emplace_back(schemaAttribute, schemaName);
  return attributes;
}

std::string itemLabel(std::string_view service, std::string_view account) {
  const Kind& kind = kindOf(service);
  std::string_view shown = account;
  // Only an account longer than the suffix loses it, so the label never shows an empty account:
  // "abc.supabase.co" under local.zorbel.accounts shows as "Zorbel Supabase secret: abc", while
  // under local.zorbel.credentials it stays "Zorbel API key: abc.supabase.co".
  if (!kind.accountSuffix.empty() && shown.size() > kind.accountSuffix.size() &&
      shown.ends_with(kind.accountSuffix)) {
    shown.remove_suffix(kind.accountSuffix.size());
  }
  std::string label(kind.what);
  label += ": ";
  label += shown;
  return label;
}

bool needsCurrentNames(const Attributes& itemAttributes, std::string_view account) {
  const std::string* schema = valueOf(itemAttributes, schemaAttribute);
  // Without our schema the item is another client's and keeps its names.
  if (schema == nullptr || *schema != schemaName) return false;
  const std::string* username = valueOf(itemAttributes, usernameAttribute);
  // With the account "openai", an item of ours with no username, or with username "old", returns
  // true; one with username "openai" returns false.
  return username == nullptr || *username != account;
}

}  // namespace zorbel::secret_service
