#pragma once

// A change to the keyring (a save's update or add, or a delete), one object
// with its steps in order:
//
//   begin    ask for the turn among the user's processes, and ask whether
//            the provider is kwalletd; neither is waited for here
//   look up  wait for the turn, then find the items (a search sent along
//            with the turn's request is taken when no other process held
//            the turn meanwhile, and made again when one did)
//   change   SetSecret, CreateItem or Delete, each noted for keep
//   keep     have the provider write the change to disk at once
//   end      nothing is sent: the turn, once had, is held until the
//            connection closes, since a save's update and its add are two
//            changes that no other process may come between
//
// Required steps fail the change with their status. Optional steps never
// do, and a change that cannot have them goes on as it would without:
//
//   turn     a refusal by the bus, or a holder silent for 5 s: no turn.
//            A holder that answers pings is waited for as person time.
//            (keyring_turn.h)
//   keep     at most optionalStepLimit of machine time, never person time,
//            and nothing it meets fails the change (wallet_sync.h)

#include <string>

#include "keyring_turn.h"
#include "secret_service_client.h"
#include "wallet_sync.h"

namespace zorbel::secret_service {

class KeyringChange {
 public:
  // Begins the change: its optional questions go out with its first call.
  KeyringChange(SecretServiceClient& client, KeyringTurn& turn, WalletSync& walletSync);

  // Every match, unlocked, once the turn has come (or is gone without).
  Outcome<ObjectPaths> lookUp(const Request& request);

  OSStatus setSecret(const std::string& item, const Request& request, const SecureBytes& secret);
  OSStatus remove(const std::string& item);
  // The new item's collection, on errSecSuccess.
  Outcome<std::string> create(const Request& request, const SecureBytes& secret);

  // Has the provider write the last change to disk.
  void keep();

 private:
  OSStatus awaitTurn();

  SecretServiceClient& client_;
  KeyringTurn& turn_;
  WalletSync& walletSync_;
  std::string changed_;  // the object the last change was made to
};

}  // namespace zorbel::secret_service
