// Bus and protocol failures to statuses, in one place.

#include "bus_errors.h"

namespace zorbel::secret_service {

OSStatus translateError(std::string_view name, bool fromBus, bool onItem) {
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
      name.starts_with("org.freedesktop.DBus.Error.Spawn.")) {
    return errSecNotAvailable;
  }
  // The bus refuses to pass the call on: a sandbox (a snap without its
  // password-manager-service interface) where the Secret Service is out of
  // reach.
  if (fromBus && name == "org.freedesktop.DBus.Error.AccessDenied") return errSecNotAvailable;
  if (name == "org.freedesktop.Secret.Error.IsLocked") return errSecInteractionNotAllowed;
  if (name == "org.freedesktop.Secret.Error.NoSuchObject") return errSecItemNotFound;
  if (onItem && (name == "org.freedesktop.DBus.Error.UnknownObject" ||
                 name == "org.freedesktop.DBus.Error.UnknownInterface" ||
                 name == "org.freedesktop.DBus.Error.UnknownMethod")) {
    return errSecItemNotFound;
  }
  return errSecInternalComponent;
}

// A bus that cannot be reached at all is no bus: no socket at the address
// (FileNotFound), nobody listening (NoServer), an address that can name no
// socket (BadAddress: a path too long to be one), a runtime folder that is
// not a folder (Failed, for ENOTDIR), a socket the user may not use. Only
// running out of memory is a failure of the run itself.
OSStatus translateConnectError(const char* errorName) {
  if (errorName != nullptr && (std::string_view(errorName) == "org.freedesktop.DBus.Error.NoMemory" ||
                               std::string_view(errorName) == "org.freedesktop.DBus.Error.LimitsExceeded")) {
    return errSecInternalComponent;
  }
  return errSecNotAvailable;
}

}  // namespace zorbel::secret_service
