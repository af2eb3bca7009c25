// Bus and protocol failures to statuses, in one place.

#include "bus_errors.h"

#include <cerrno>
#include <string_view>

namespace zorbel::secret_service {

OSStatus translateError(int result, const sd_bus_error* error, bool onItem) {
  if (error != nullptr && error->name != nullptr) {
    const std::string_view name = error->name;
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        name.starts_with("org.freedesktop.DBus.Error.Spawn.")) {
      return errSecNotAvailable;
    }
    if (name == "org.freedesktop.Secret.Error.IsLocked") return errSecInteractionNotAllowed;
    if (name == "org.freedesktop.Secret.Error.NoSuchObject") return errSecItemNotFound;
    if (onItem && (name == "org.freedesktop.DBus.Error.UnknownObject" ||
                   name == "org.freedesktop.DBus.Error.UnknownInterface" ||
                   name == "org.freedesktop.DBus.Error.UnknownMethod")) {
      return errSecItemNotFound;
    }
    return errSecInternalComponent;
  }
  switch (-result) {
    case ENOENT:        // no bus socket
    case ECONNREFUSED:  // nobody listening on it
    case ENOMEDIUM:     // no session bus address at all
    case ENOTDIR:       // the socket's folder is not one (XDG_RUNTIME_DIR a file)
    case E2BIG:         // a socket path too long to be one (sd-bus's answer)
    case ENAMETOOLONG:  // the same, from the kernel
    case EHOSTDOWN:
    case ELIBACC:  // no libsystemd to speak to it with
      return errSecNotAvailable;
    default:
      return errSecInternalComponent;
  }
}

}  // namespace zorbel::secret_service
