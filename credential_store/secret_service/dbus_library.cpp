// Loading libdbus-1 on first use: the table of its functions.

#include "dbus_library.h"

#include <dlfcn.h>

#include <optional>

namespace zorbel::secret_service {

const DbusLibrary* db = nullptr;

bool loadDbusLibrary() {
  static const std::optional<DbusLibrary> loaded = []() -> std::optional<DbusLibrary> {
    void* library = dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return std::nullopt;
    DbusLibrary functions;
    bool complete = true;
#define ZORBEL_RESOLVE(name)                                                   \
  functions.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  complete = complete && functions.name != nullptr;
    ZORBEL_DBUS_FUNCTIONS(ZORBEL_RESOLVE)
#undef ZORBEL_RESOLVE
    if (!complete) return std::nullopt;
    // The programs handle a closed standard output themselves: libdbus is
    // not to change what SIGPIPE does.
    functions.dbus_connection_set_change_sigpipe(FALSE);
    return functions;
  }();
  if (loaded) db = &*loaded;
  return db != nullptr;
}

}  // namespace zorbel::secret_service
