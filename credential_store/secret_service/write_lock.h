#pragma once

// Turns at changing the keyring: the programs' saves and deletes, across
// all of the user's processes, one at a time. A process takes its turn by
// owning a well-known name on the session bus (RequestName, queued behind
// the current owner) and gives it back when its connection ends, so a
// process that dies holds nothing. Providers mishandle concurrent changes of
// one item (KeePassXC leaves one of two concurrent CreateItem prompts
// uncompleted, or two items), and a check for an item followed by its
// creation is only sound when nobody else changes the keyring in between.

#include "bus_connection.h"

namespace zorbel::secret_service {

inline constexpr const char* writeLockName = "local.zorbel.KeyringWrites";

class WriteLock {
 public:
  explicit WriteLock(BusConnection& connection) : connection_(connection) {}

  // Asks for the turn without waiting, unless it is held or asked for.
  void request();

  // Waits for the turn (asking for it first where needed). *waited tells
  // that another process had it meanwhile, so that anything read from the
  // keyring before may have changed. Waiting behind a process whose person
  // is at a dialog counts as person time.
  OSStatus await(bool* waited = nullptr);

  bool requested() const noexcept { return static_cast<bool>(request_) || held_; }
  bool held() const noexcept { return held_; }
  void reset() noexcept {
    request_.reset();
    held_ = false;
  }

 private:
  BusConnection& connection_;
  PendingCall request_;
  bool held_ = false;
};

}  // namespace zorbel::secret_service
