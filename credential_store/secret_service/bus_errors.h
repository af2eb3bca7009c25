#pragma once

// Statuses of the Secret Service backend: every bus or protocol failure
// becomes a status here, and nowhere else; Outcome carries a status or a
// value.

#include <string_view>

#include "../keychain_item_services.h"

namespace zorbel::secret_service {

// The status for a call answered with the D-Bus error errorName, by the
// peer or by the bus in its place (fromBus). A call on an item (onItem) that
// finds no such object means that another process removed the item since it
// was found: the item is absent.
OSStatus translateError(std::string_view errorName, bool fromBus, bool onItem = false);

// The status for a connection that could not be opened, by libdbus's error
// name (null when it gave none).
OSStatus translateConnectError(const char* errorName);

// A status, or on errSecSuccess a value.
template <typename T>
struct Outcome {
  OSStatus status = errSecSuccess;
  T value{};
  bool ok() const noexcept { return status == errSecSuccess; }
};

}  // namespace zorbel::secret_service
