#pragma once

// What an item is called in the keyring: the attributes it is stored with
// and found by, and the label a person sees in the provider's window.
//
//   service        kSecAttrService; with account, what selects an item
//   account        kSecAttrAccount
//   username       the account again: the attribute other clients look an
//                  account up by (Python's keyring library searches service
//                  and username)
//   UserName       the account again: KeePassXC shows this attribute in the
//                  entry's Username field
//   xdg:schema     "local.zorbel.GenericPassword": the items these programs
//                  made, told from another client's item with the same
//                  service and account
//
// An item is found by service and account alone, so items stored before the
// other attributes existed are found as well. An item of ours saved by an
// earlier version (labelled "ACCOUNT (SERVICE)", with service, account and
// xdg:schema only) gets this version's label and attributes on its next
// save; another client's item keeps its own.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorbel::secret_service {

inline constexpr const char* schemaAttribute = "xdg:schema";
inline constexpr const char* schemaName = "local.zorbel.GenericPassword";
inline constexpr const char* serviceAttribute = "service";
inline constexpr const char* accountAttribute = "account";

using Attributes = std::vector<std::pair<std::string, std::string>>;

// The attributes a search selects an item by: service and account.
Attributes lookupAttributes(std::string_view service, std::string_view account);
// The same, with the schema: the programs' own items only.
Attributes ownLookupAttributes(std::string_view service, std::string_view account);
// Everything a new item is stored with, in the order above.
Attributes storedAttributes(std::string_view service, std::string_view account);

// The label a person sees: what the secret is and which product keeps it,
// with the account, e.g. "Zorbel API key: openai"; a Supabase host is shown
// without its ".supabase.co" ("Zorbel Supabase secret: abcdefghijklmnopqrst"
// for abcdefghijklmnopqrst.supabase.co), which the label says already. At
// most 44 characters for a Supabase project's 20-character name: the width
// Seahorse's window shows at its default size, and KWalletManager's folder
// list at 1000 pixels. KeePassXC shows the entry's Title from its start
// and the account in its Username column.
std::string itemLabel(std::string_view service, std::string_view account);

// Whether a save gives an existing item this version's label and
// attributes: an item of ours (it carries the schema) whose "username" is
// missing, as an earlier version stored it, or is not the account. Another
// client's item never; nor an item of ours that has them, whatever its
// label says now (a person may have renamed it in the provider's window).
bool needsCurrentNames(const Attributes& itemAttributes, std::string_view account);

}  // namespace zorbel::secret_service
