#pragma once

// The one way the programs address a secret: a generic-password item named by
// a service and an account, and the three operations on it. Statuses and
// results come back unchanged; this layer writes nothing and keeps nothing.

#include <string>

#include "keychain_item_services.h"

namespace zorbel {

struct CredentialItem {
  std::string service;
  std::string account;  // used exactly as given: not trimmed, folded or normalised
};

enum class ReturnKind { data, attributes };

struct LookupOutcome {
  OSStatus status = errSecSuccess;
  ItemQuery request;  // the lookup request as it was sent
  ItemResult result;  // look at it only after errSecSuccess
};

// The three-entry query every request starts from: class, service, account.
ItemQuery baseQuery(const CredentialItem& item);

// One lookup of at most one item, asking for its data or its attributes.
LookupOutcome lookUpItem(const ItemQuery& query, ReturnKind kind);

// Replaces the item's data, or adds the item when the update finds none. The
// secret is moved into the requests, so no further copy of it is made.
OSStatus saveItemData(const ItemQuery& query, SecureBytes secret);

// Removes the item.
OSStatus deleteItem(const ItemQuery& query);

}  // namespace zorbel
