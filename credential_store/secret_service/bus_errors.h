#pragma once

// Statuses of the Secret Service backend: every bus or protocol failure
// becomes a status in translateError, and nowhere else; Outcome carries a
// status or a value.

#include <systemd/sd-bus.h>

#include "../keychain_item_services.h"

namespace zorbel::secret_service {

// The status for a failed call: a D-Bus error (error set) or a negative errno
// (result). A call on an item (onItem) that finds no such object means that
// another process removed the item since it was found: the item is absent.
OSStatus translateError(int result, const sd_bus_error* error, bool onItem = false);

// A status, or on errSecSuccess a value.
template <typename T>
struct Outcome {
  OSStatus status = errSecSuccess;
  T value{};
  bool ok() const noexcept { return status == errSecSuccess; }
};

}  // namespace zorbel::secret_service
