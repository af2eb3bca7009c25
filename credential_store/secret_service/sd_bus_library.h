#pragma once

// libsystemd's bus functions, loaded with dlopen when the first call
// connects, so that runs which never reach the bus (a refused command line or
// key) do not pay for loading it; and small owners of the sd-bus objects
// (Bus, Message, Slot, BusError). Only sd-bus's headers are used at build
// time.

#include <systemd/sd-bus.h>

#include <memory>
#include <string_view>

namespace zorbel::secret_service {

#define ZORBEL_SD_BUS_FUNCTIONS(X)     \
  X(sd_bus_new)                        \
  X(sd_bus_set_address)                \
  X(sd_bus_set_bus_client)             \
  X(sd_bus_start)                      \
  X(sd_bus_get_unique_name)            \
  X(sd_bus_set_method_call_timeout)    \
  X(sd_bus_close_unref)                \
  X(sd_bus_process)                    \
  X(sd_bus_wait)                       \
  X(sd_bus_call_async)                 \
  X(sd_bus_match_signal)               \
  X(sd_bus_add_match)                  \
  X(sd_bus_slot_unref)                 \
  X(sd_bus_error_free)                 \
  X(sd_bus_error_copy)                 \
  X(sd_bus_message_new_method_call)    \
  X(sd_bus_message_ref)                \
  X(sd_bus_message_unref)              \
  X(sd_bus_message_get_error)          \
  X(sd_bus_message_get_sender)         \
  X(sd_bus_message_append)             \
  X(sd_bus_message_append_basic)       \
  X(sd_bus_message_append_array)       \
  X(sd_bus_message_append_array_space) \
  X(sd_bus_message_open_container)     \
  X(sd_bus_message_close_container)    \
  X(sd_bus_message_enter_container)    \
  X(sd_bus_message_exit_container)     \
  X(sd_bus_message_read)               \
  X(sd_bus_message_read_basic)         \
  X(sd_bus_message_read_array)         \
  X(sd_bus_message_skip)

// The functions of the loaded library.
struct SdBus {
#define ZORBEL_DECLARE(name) decltype(&::name) name = nullptr;
  ZORBEL_SD_BUS_FUNCTIONS(ZORBEL_DECLARE)
#undef ZORBEL_DECLARE
};

// Loads the library once; sets sd. False when it cannot be loaded.
bool loadSdBus();

// The loaded library's functions; null until loadSdBus has succeeded.
extern const SdBus* sd;

// Closes without flushing: every call has been answered or given up by then,
// and a flush could wait forever on a peer that reads nothing.
struct BusCloser {
  void operator()(sd_bus* bus) const noexcept { sd->sd_bus_close_unref(bus); }
};
struct MessageReleaser {
  void operator()(sd_bus_message* message) const noexcept { sd->sd_bus_message_unref(message); }
};
struct SlotReleaser {
  void operator()(sd_bus_slot* slot) const noexcept { sd->sd_bus_slot_unref(slot); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageReleaser>;
using Slot = std::unique_ptr<sd_bus_slot, SlotReleaser>;

class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { clear(); }
  sd_bus_error* get() noexcept { return &error_; }
  const sd_bus_error* get() const noexcept { return &error_; }
  bool is(std::string_view name) const noexcept { return error_.name != nullptr && name == error_.name; }
  void clear() noexcept {
    if (sd != nullptr) sd->sd_bus_error_free(&error_);
  }

 private:
  sd_bus_error error_{nullptr, nullptr, 0};  // SD_BUS_ERROR_NULL, without its C compound literal
};

}  // namespace zorbel::secret_service
