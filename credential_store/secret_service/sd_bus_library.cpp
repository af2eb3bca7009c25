// Loading libsystemd on first use: the table of its bus functions.

#include "sd_bus_library.h"

#include <dlfcn.h>

#include <optional>

namespace zorbel::secret_service {

const SdBus* sd = nullptr;

bool loadSdBus() {
  // The lambda runs once, on first call, and a failed load is remembered as nullopt, so it is
  // never retried.
  static const std::optional<SdBus> loaded = []() -> std::optional<SdBus> {
    void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return std::nullopt;
    SdBus functions;
    bool complete = true;
// Each listed function is looked up by name, and a single missing symbol rejects the whole table.
#define ZORBEL_RESOLVE(name)                                                   \
  functions.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  complete = complete && functions.name != nullptr;
    ZORBEL_SD_BUS_FUNCTIONS(ZORBEL_RESOLVE)
#undef ZORBEL_RESOLVE
    if (!complete) return std::nullopt;
    return functions;
  }();
  // sd points into the static optional, which lives until the program ends.
  if (loaded) sd = &*loaded;
  return sd != nullptr;
}

}  // namespace zorbel::secret_service
