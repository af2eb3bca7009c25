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

#include <string>

#include "bus_connection.h"

namespace zorbel::secret_service {

class WriteThrough {
 public:
  explicit WriteThrough(BusConnection& connection) : connection_(connection) {}

  // Asks the bus, without waiting, whether the Secret Service is kwalletd.
  void prepare();

  // Has the provider write the collection that holds the changed object (an
  // item or a collection) to disk, where it would otherwise wait. Nothing a
  // provider answers here makes the change fail: it is made already.
  void flush(const std::string& changedObject);

  void reset() noexcept { kwalletOwner_.reset(); }

 private:
  BusConnection& connection_;
  PendingCall kwalletOwner_;
};

}  // namespace zorbel::secret_service
