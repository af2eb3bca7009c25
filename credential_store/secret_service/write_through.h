#pragma once

// Changes kept on disk before a run reports them. gnome-keyring writes its
// file before it answers a change, and KeePassXC about 0.3 s after it (with
// no way for a client to hasten it), but kwalletd writes a wallet only when
// its sync timer fires, about 5 s after a change: a crash in between loses
// the secret and leaves the item listed with an empty one. kwalletd's own
// interface (org.kde.KWallet, on the same connection as its Secret Service)
// writes a wallet on request: the wallet behind the changed item is opened
// (an open wallet is handed to an application without a dialog unless the
// owner turned on "Prompt on Open"), written, and closed again. A wallet
// that is not open is left alone: closing it wrote it.

#include <optional>
#include <string>

#include "bus_connection.h"

namespace zorbel::secret_service {

class WriteThrough {
 public:
  explicit WriteThrough(BusConnection& connection) : connection_(connection) {}

  // Asks the bus, without waiting, whether the Secret Service is kwalletd.
  void prepare();

  // Before a change of the object (an item or a collection) is sent: on
  // kwalletd, asks for the name of the wallet that holds it, without
  // waiting, so that the question shares the change's round trip.
  void expect(const std::string& changedObject);

  // Has the provider write the collection that holds the changed object to
  // disk, where it would otherwise wait. Nothing a provider answers here
  // makes the change fail: it is made already.
  void flush(const std::string& changedObject);

  void reset() noexcept;

 private:
  bool isKwallet();

  BusConnection& connection_;
  PendingCall kwalletOwner_;
  std::optional<bool> kwallet_;  // known once the owner's reply is read
  std::string labelOf_;          // the collection whose Label is asked for
  PendingCall label_;
};

}  // namespace zorbel::secret_service
