// A change to the keyring, step by step (keyring_change.h).

#include "keyring_change.h"

namespace zorbel::secret_service {

// Sends the turn request and the wallet probe without waiting for either, so that their answers
// can come back alongside the change's first call.
KeyringChange::KeyringChange(SecretServiceClient& client, KeyringTurn& turn, WalletSync& walletSync)
    : client_(client), turn_(turn), walletSync_(walletSync) {
  turn_.request();
  walletSync_.probe();
}

OSStatus KeyringChange::awaitTurn() {
  bool waited = false;
  const OSStatus status = turn_.await(&waited);
  // Another process changed the keyring meanwhile: what was searched
  // before the turn came is searched again.
  if (waited) client_.forgetSearchAhead();
  return status;
}

Outcome<ObjectPaths> KeyringChange::lookUp(const Request& request) {
  // Sent before the wait: when no other process held the turn, findItems takes this reply rather
  // than making another round trip.
  client_.searchAhead(request);
  const OSStatus status = awaitTurn();
  if (status != errSecSuccess) return {status, {}};
  return client_.findItems(request);
}

OSStatus KeyringChange::setSecret(const std::string& item, const Request& request,
                                  const SecureBytes& secret) {
  // Asked before the change so that keep knows which wallet to write.
  walletSync_.askWalletOf(item);
  const OSStatus status = client_.setSecret(item, request, secret);
  if (status == errSecSuccess) changed_ = item;
  return status;
}

OSStatus KeyringChange::remove(const std::string& item) {
  walletSync_.askWalletOf(item);
  const OSStatus status = client_.deleteItem(item);
  // An item already gone still counts as changed, so keep runs after a delete that raced another
  // process.
  if (status == errSecSuccess || status == errSecItemNotFound) changed_ = item;
  return status;
}

Outcome<std::string> KeyringChange::create(const Request& request, const SecureBytes& secret) {
  // Of the change steps, only create waits for the turn itself; setSecret and remove do not wait.
  const OSStatus status = awaitTurn();
  if (status != errSecSuccess) return {status, {}};
  Outcome<std::string> collection = client_.defaultCollection();
  if (!collection.ok()) return collection;
  walletSync_.askWalletOf(collection.value);
  collection.status = client_.createItem(collection.value, request, secret);
  // For a create, the collection path is noted, not the new item's.
  if (collection.ok()) changed_ = collection.value;
  return collection;
}

void KeyringChange::keep() {
  // With no successful change, changed_ stays empty and nothing is written.
  if (!changed_.empty()) walletSync_.writeWalletOf(changed_);
}

}  // namespace zorbel::secret_service
