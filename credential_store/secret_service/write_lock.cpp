// Turns at changing the keyring, on a well-known bus name (write_lock.h).

#include "write_lock.h"

#include <cstring>

namespace zorbel::secret_service {
namespace {

// The bus daemon's own name, path and interface: RequestName, GetNameOwner and the NameAcquired
// signal all go to it.
constexpr const char* busName = "org.freedesktop.DBus";
constexpr const char* busPath = "/org/freedesktop/DBus";
constexpr const char* busInterface = "org.freedesktop.DBus";

// RequestName's answers.
constexpr std::uint32_t primaryOwner = 1;
// inQueue means the name has another owner and this connection waits behind it; primaryOwner and
// alreadyOwner both mean the turn is held. await treats any other answer as an internal error.
constexpr std::uint32_t inQueue = 2;
constexpr std::uint32_t alreadyOwner = 4;

}  // namespace

// Sends RequestName at most once: while a request is pending or the turn is held, later calls
// return at once.
void WriteLock::request() {
  if (requested()) return;
  request_ = connection_.startTo(busName, busPath, busInterface, "RequestName", [](sd_bus_message* m) {
    return sd->sd_bus_message_append(m, "su", writeLockName, std::uint32_t{0});  // queue behind the owner
  });
}

// A turn once held stays held until reset, so later saves and deletes in the run pass straight
// through with *waited false.
OSStatus WriteLock::await(bool* waited) {
  if (waited != nullptr) *waited = false;
  if (held_) return errSecSuccess;
  request();
  OSStatus status = connection_.await(*request_);
  if (status != errSecSuccess) return status;
  std::uint32_t answer = 0;
  // The reply's single uint32 is the RequestName answer; a reply that can't be read as one fails
  // the wait.
  if (sd->sd_bus_message_read_basic(request_->reply.get(), 'u', &answer) < 0) return errSecInternalComponent;
  if (answer == primaryOwner || answer == alreadyOwner) {
    held_ = true;
    return errSecSuccess;
  }
  if (answer != inQueue) return errSecInternalComponent;
  if (waited != nullptr) *waited = true;

  // The bus tells the new owner with NameAcquired. The turn may have come
  // already, before the signal was listened for: the owner is asked once
  // the signal is listened for.
  bool acquired = false;
  // Runs during later dispatch on the connection and sets the local acquired flag through data.
  // The name is compared because NameAcquired also arrives for names other than writeLockName.
  const auto onAcquired = [](sd_bus_message* signal, void* data, sd_bus_error*) -> int {
    const char* name = nullptr;
    if (sd->sd_bus_message_read_basic(signal, 's', &name) > 0 && std::strcmp(name, writeLockName) == 0) {
      *static_cast<bool*>(data) = true;
    }
    return 0;
  };
  sd_bus_slot* slot = nullptr;
  int r = sd->sd_bus_match_signal(connection_.bus(), &slot, busName, busPath, busInterface, "NameAcquired",
                                  onAcquired, &acquired);
  // The slot owns the match, so it is removed on every return below. That must happen before
  // acquired, which the handler writes through a pointer, goes out of scope.
  Slot match(slot);
  if (r < 0) return translateError(r, nullptr);
  // Asked only after the match exists. If the turn passed to this connection between the
  // RequestName reply and the match, the missed NameAcquired is made up for: the owner is already
  // this connection's unique name.
  PendingCall owner = connection_.startTo(
      busName, busPath, busInterface, "GetNameOwner",
      [](sd_bus_message* m) { return sd->sd_bus_message_append_basic(m, 's', writeLockName); });
  status = connection_.await(*owner);
  if (status != errSecSuccess) return status;
  const char* ownerName = nullptr;
  const char* ourName = nullptr;
  if (sd->sd_bus_message_read_basic(owner->reply.get(), 's', &ownerName) < 0 ||
      sd->sd_bus_get_unique_name(connection_.bus(), &ourName) < 0) {
    return errSecInternalComponent;
  }
  if (std::strcmp(ownerName, ourName) != 0) {
    // Dispatches until the handler has seen NameAcquired for writeLockName. Any failure while
    // waiting is passed on, and the turn is not marked held.
    status = connection_.awaitPerson([&acquired] { return acquired; });
    if (status != errSecSuccess) return status;
  }
  held_ = true;
  return errSecSuccess;
}

}  // namespace zorbel::secret_service
