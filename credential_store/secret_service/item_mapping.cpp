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
};
constexpr Kind kinds[] = {
    {"local.zorbel.provider-credentials", "Zorbel API key"},
    {"local.zorbel.credentials", "Zorbel API key"},
    {"local.zorbel.accounts", "Zorbel Supabase secret"},
};
constexpr std::string_view otherKind = "Zorbel secret";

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
  attributes.emplace_back(usernameAttribute, std::string(account));
  attributes.emplace_back(keepassUserNameAttribute, std::string(account));
  attributes.emplace_back(schemaAttribute, schemaName);
  return attributes;
}

std::string itemLabel(std::string_view service, std::string_view account) {
  std::string_view what = otherKind;
  for (const Kind& kind : kinds) {
    if (kind.service == service) what = kind.what;
  }
  std::string label(what);
  label += ": ";
  label += account;
  return label;
}

}  // namespace zorbel::secret_service
