// The connection to the Secret Service and the call machinery on it.
//
// Every call waits at most callTimeout; only a prompt may wait longer, since
// a person may be looking at it.

#include "bus_connection.h"

#include <cerrno>
#include <chrono>
#include <string_view>

namespace zorbel::secret_service {
namespace {

constexpr std::uint64_t callTimeoutMicroseconds = 5'000'000;
constexpr std::chrono::seconds promptTimeout{300};
constexpr int maximumFirstCallAttempts = 3;

}  // namespace

OSStatus BusConnection::connect() {
  if (bus_) return errSecSuccess;
  if (!loadSdBus()) return translateError(-ELIBACC, nullptr);
  sd_bus* raw = nullptr;
  const int r = sd->sd_bus_open_user(&raw);
  if (r < 0) return translateError(r, nullptr);
  bus_.reset(raw);
  sd->sd_bus_set_method_call_timeout(bus_.get(), callTimeoutMicroseconds);
  return errSecSuccess;
}

void BusConnection::disconnect() {
  bus_.reset();
  owner_.clear();
}

PendingCall BusConnection::start(std::string path, const char* interface, const char* member,
                                 std::function<int(sd_bus_message*)> appendArguments) {
  auto call = std::make_unique<Call>();
  call->path = std::move(path);
  call->interface = interface;
  call->member = member;
  call->appendArguments = std::move(appendArguments);
  send(*call);
  return call;
}

void BusConnection::send(Call& call) {
  call.done = false;
  call.result = 0;
  call.reply.reset();
  call.error.clear();
  call.sentBeforeFirstReply = owner_.empty();
  ++call.attempts;
  // Calls go to the service's unique connection once it is known, so that
  // every call of a run reaches one and the same peer.
  const char* destination = owner_.empty() ? serviceName : owner_.c_str();
  sd_bus_message* raw = nullptr;
  int r = sd->sd_bus_message_new_method_call(bus_.get(), &raw, destination, call.path.c_str(), call.interface,
                                             call.member);
  Message message(raw);
  if (r >= 0) r = call.appendArguments(message.get());
  sd_bus_slot* slot = nullptr;
  if (r >= 0) r = sd->sd_bus_call_async(bus_.get(), &slot, message.get(), onReply, &call, 0);
  call.slot.reset(slot);
  if (r < 0) {
    call.result = r;
    call.done = true;
  }
}

int BusConnection::onReply(sd_bus_message* reply, void* data, sd_bus_error*) {
  auto* call = static_cast<Call*>(data);
  call->done = true;
  if (const sd_bus_error* error = sd->sd_bus_message_get_error(reply); error != nullptr) {
    sd->sd_bus_error_copy(call->error.get(), error);
    call->result = -EIO;
  } else {
    call->reply.reset(sd->sd_bus_message_ref(reply));
  }
  return 0;
}

OSStatus BusConnection::await(Call& call) {
  for (;;) {
    while (!call.done) {
      // sd_bus_process may run the call's callback (a timeout, say) and
      // still report that it did nothing: look at the call before waiting.
      int r = sd->sd_bus_process(bus_.get(), nullptr);
      if (r < 0) return translateError(r, nullptr);
      if (r > 0 || call.done) continue;
      r = sd->sd_bus_wait(bus_.get(), UINT64_MAX);
      if (r < 0) return translateError(r, nullptr);
    }
    // gnome-keyring registers a new client from a callback that may run
    // only after that client's first calls were dispatched; such a call
    // fails with UnknownMethod without having been carried out. Only calls
    // sent before the service's first reply, and only for that error, are
    // sent again.
    if (call.sentBeforeFirstReply && call.attempts < maximumFirstCallAttempts &&
        call.error.is("org.freedesktop.DBus.Error.UnknownMethod")) {
      send(call);
      continue;
    }
    break;
  }
  if (call.result < 0)
    return translateError(call.result, call.error.get(), std::string_view(call.interface) == itemInterface);
  if (owner_.empty()) {
    const char* sender = sd->sd_bus_message_get_sender(call.reply.get());
    if (sender == nullptr) return errSecInternalComponent;
    owner_ = sender;
  }
  return errSecSuccess;
}

OSStatus BusConnection::awaitPerson(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + promptTimeout;
  while (!done()) {
    int r = sd->sd_bus_process(bus_.get(), nullptr);
    if (r < 0) return translateError(r, nullptr);
    if (r > 0 || done()) continue;
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return errSecInteractionNotAllowed;
    r = sd->sd_bus_wait(bus_.get(), static_cast<std::uint64_t>(left.count()));
    if (r < 0) return translateError(r, nullptr);
  }
  return errSecSuccess;
}

}  // namespace zorbel::secret_service
