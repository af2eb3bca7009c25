#pragma once

// A change written to disk at once where the provider would wait. gnome-
// keyring writes its file before it answers a change, and KeePassXC about
// 0.3 s after it (with no way for a client to hasten it), but kwalletd
// writes a wallet only when its sync timer fires, about 5 s after a change:
// a crash in between loses the secret and leaves the item listed with an
// empty one. kwalletd's own interface (org.kde.KWallet, on the connection
// that serves the Secret Service, at /modules/kwalletd5 or, on Plasma 6,
// /modules/kwalletd6) writes a wallet on request: the wallet behind the
// changed item is opened (an open wallet is handed to an application without
// a dialog unless the owner turned on "Prompt on Open"), written, and closed
// again. A wallet that is not open is left alone: closing it wrote it.
//
// Every call goes to the Secret Service's own connection, so it reaches
// kwalletd through a filtering proxy that lets the Secret Service through.
// The write is optional: it waits at most optionalStepLimit, as machine
// time, and nothing it meets makes the change fail.

#include <string>

#include "bus_connection.h"

namespace zorbel::secret_service {

class WalletSync {
 public:
  explicit WalletSync(BusConnection& connection) : connection_(connection) {}

  // Asks, without waiting, whether the Secret Service is kwalletd and at
  // which path its own interface is.
  void probe();

  // Before a change of the object (an item or a collection) is sent: on
  // kwalletd, asks for the name of the wallet that holds it, without
  // waiting, so that the question shares the change's round trips.
  void askWalletOf(const std::string& changedObject);

  // Has kwalletd write the wallet that holds the changed object.
  void writeWalletOf(const std::string& changedObject);

  void reset() noexcept;

 private:
  // kwalletd's interface path; empty when the service is not kwalletd.
  const std::string& kwalletPath(Clock::time_point deadline);

  BusConnection& connection_;
  PendingCall probes_[2];
  std::optional<std::string> kwalletPath_;  // known once the probes are read
  std::string walletOf_;                    // the collection whose Label is asked for
  PendingCall walletName_;
};

}  // namespace zorbel::secret_service
