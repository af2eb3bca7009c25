#pragma once

// Turns at changing the keyring: the programs' saves and deletes, across
// all of the user's processes, one at a time. A process takes its turn by
// owning a well-known name on the session bus (RequestName, queued behind
// the current owner) and gives it back when its connection ends, so a
// process that dies holds nothing. Providers mishandle concurrent changes of
// one item (KeePassXC leaves one of two concurrent CreateItem prompts
// uncompleted, or two items), and a check for an item followed by its
// creation is only sound when nobody else changes the keyring in between.
//
// The turn is optional: where it cannot be had, a change goes on as it
// would without turns (see await()).

#include "bus_connection.h"

namespace zorbel::secret_service {

inline constexpr const char* turnName = "local.zorbel.KeyringWrites";

class KeyringTurn {
 public:
  explicit KeyringTurn(BusConnection& connection) : connection_(connection) {}

  // Asks for the turn without waiting, unless it was asked for already in
  // this connection.
  void request();

  // Waits for the turn, asking for it first where needed:
  //   - the bus refuses the name with any error (a filtering proxy, a snap's
  //     confinement, a bus policy without "own"): no turn, errSecSuccess;
  //   - the name is held by another process: wait for it while the holder
  //     answers pings, as person time (its person may be at a dialog); once
  //     it has been silent for 5 s (stopped, or in a debugger) it counts as
  //     gone: no turn, errSecSuccess;
  //   - the bus itself is silent, or person time runs out: that failure.
  // *waited tells that another process held the turn meanwhile, so that
  // anything read from the keyring before may have changed.
  OSStatus await(bool* waited);

  void reset() noexcept;

 private:
  BusConnection& connection_;
  PendingCall request_;
  std::unique_ptr<SignalWatch> acquiredWatch_;
  bool acquired_ = false;
  bool decided_ = false;  // the turn is held, or the run goes on without it
};

}  // namespace zorbel::secret_service
