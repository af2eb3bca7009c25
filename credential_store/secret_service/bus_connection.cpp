// The connection to the Secret Service and the call machinery on it, with
// the run's clock: silence, person time and machine time (bus_connection.h).

#include "bus_connection.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

namespace zorbel::secret_service {
namespace {

constexpr int maximumFirstCallAttempts = 3;

// sd-bus's own call timeout: beyond every limit of the run, so that only the
// run's clock ever decides.
constexpr auto sdBusCallTimeout = personTimeLimit + machineTimeLimit + silenceLimit;

std::uint64_t microseconds(Clock::duration duration) {
  const auto count = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  return count <= 0 ? 0 : static_cast<std::uint64_t>(count);
}

// A path as a D-Bus address value: bytes other than [A-Za-z0-9_/.-] escaped
// as %xx.
std::string escapeAddressValue(std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string escaped;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        byte == '_' || byte == '/' || byte == '.' || byte == '-') {
      escaped += c;
    } else {
      escaped += '%';
      escaped += hex[byte >> 4];
      escaped += hex[byte & 0xf];
    }
  }
  return escaped;
}

// The session bus's address, found the way sd_bus_open_user finds it;
// nothing when there is none.
std::optional<std::string> sessionBusAddress() {
  if (const char* address = secure_getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr) return address;
  if (const char* directory = secure_getenv("XDG_RUNTIME_DIR"); directory != nullptr) {
    return "unix:path=" + escapeAddressValue(directory) + "/bus";
  }
  return std::nullopt;
}

}  // namespace

OSStatus BusConnection::connect() {
  if (bus_) return errSecSuccess;
  if (!loadSdBus()) return translateError(-ELIBACC, nullptr);
  const std::optional<std::string> address = sessionBusAddress();
  if (!address) return translateError(-ENOMEDIUM, nullptr);
  sd_bus* raw = nullptr;
  int r = sd->sd_bus_new(&raw);
  if (r < 0) return translateError(r, nullptr);
  Bus bus(raw);
  // Created, not opened, so that the call timeout is set before Hello is
  // sent; authentication and Hello are then waited for like any call.
  r = sd->sd_bus_set_address(raw, address->c_str());
  if (r >= 0) r = sd->sd_bus_set_bus_client(raw, 1);
  if (r >= 0) r = sd->sd_bus_set_method_call_timeout(raw, microseconds(sdBusCallTimeout));
  if (r >= 0) r = sd->sd_bus_start(raw);
  if (r < 0) return translateError(r, nullptr);
  bus_ = std::move(bus);
  runStart_ = lastSignOfLife_ = nextPing_ = Clock::now();
  personTime_ = {};
  pingAnswered_ = true;
  return errSecSuccess;
}

void BusConnection::disconnect() {
  ping_.reset();
  bus_.reset();
  owner_.clear();
}

PendingCall BusConnection::start(std::string path, const char* interface, const char* member,
                                 std::function<int(sd_bus_message*)> appendArguments) {
  return startTo(nullptr, std::move(path), interface, member, std::move(appendArguments));
}

PendingCall BusConnection::startTo(const char* destination, std::string path, const char* interface,
                                   const char* member, std::function<int(sd_bus_message*)> appendArguments) {
  auto call = std::make_unique<Call>();
  call->destination = destination;
  call->path = std::move(path);
  call->interface = interface;
  call->member = member;
  call->appendArguments = std::move(appendArguments);
  call->connection = this;
  send(*call);
  return call;
}

void BusConnection::send(Call& call) {
  call.done = false;
  call.result = 0;
  call.reply.reset();
  call.error.clear();
  call.sentBeforeFirstReply = call.destination == nullptr && owner_.empty();
  call.sentAt = Clock::now();
  ++call.attempts;
  // Calls go to the service's unique connection once it is known, so that
  // every call of a run reaches one and the same peer.
  const char* destination = call.destination != nullptr ? call.destination
                            : owner_.empty()            ? serviceName
                                                        : owner_.c_str();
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
  call->connection->lastSignOfLife_ = Clock::now();
  if (const sd_bus_error* error = sd->sd_bus_message_get_error(reply); error != nullptr) {
    sd->sd_bus_error_copy(call->error.get(), error);
    call->result = -EIO;
  } else {
    call->reply.reset(sd->sd_bus_message_ref(reply));
  }
  return 0;
}

// A ping's answer is a sign of life when the service gave it: a method
// return, or an error from the service itself rather than from the bus (or
// from sd-bus, which names the bus as the sender of the errors it makes up).
int BusConnection::onPingReply(sd_bus_message* reply, void* data, sd_bus_error*) {
  auto* connection = static_cast<BusConnection*>(data);
  connection->pingAnswered_ = true;
  const char* sender = sd->sd_bus_message_get_sender(reply);
  if (sd->sd_bus_message_get_error(reply) == nullptr ||
      (sender != nullptr && std::string_view(sender) != "org.freedesktop.DBus")) {
    connection->lastSignOfLife_ = Clock::now();
  }
  return 0;
}

void BusConnection::ping(Clock::time_point now) {
  if (!pingAnswered_ || now < nextPing_) return;  // one ping at a time
  nextPing_ = now + pingInterval;
  ping_.reset();
  sd_bus_message* raw = nullptr;
  int r = sd->sd_bus_message_new_method_call(bus_.get(), &raw, owner_.empty() ? serviceName : owner_.c_str(),
                                             "/", "org.freedesktop.DBus.Peer", "Ping");
  Message message(raw);
  sd_bus_slot* slot = nullptr;
  if (r >= 0) r = sd->sd_bus_call_async(bus_.get(), &slot, message.get(), onPingReply, this, 0);
  ping_.reset(slot);
  pingAnswered_ = r < 0;  // a ping that could not be sent is not waited for
}

OSStatus BusConnection::waitUntil(const std::function<bool()>& done, Clock::time_point since, bool person) {
  lastSignOfLife_ = std::max(lastSignOfLife_, since);
  Clock::time_point last = Clock::now();
  while (!done()) {
    // sd_bus_process may run a callback (a reply, say) and still report
    // that it did nothing: look at done() before waiting.
    int r = sd->sd_bus_process(bus_.get(), nullptr);
    if (r < 0) return translateError(r, nullptr);
    const Clock::time_point now = Clock::now();
    if (person || now - since > silenceLimit) personTime_ += now - last;
    last = now;
    if (done()) break;
    const Clock::duration machineLeft = machineTimeLimit - ((now - runStart_) - personTime_);
    const Clock::duration personLeft = personTimeLimit - personTime_;
    if (machineLeft <= Clock::duration::zero()) return errSecInternalComponent;
    if (personLeft <= Clock::duration::zero()) return errSecInteractionNotAllowed;
    if (r > 0) continue;
    const Clock::time_point silentAt = lastSignOfLife_ + silenceLimit;
    if (now >= silentAt) return errSecInternalComponent;
    if (now - since >= pingInterval) ping(now);
    Clock::time_point wake = std::min(silentAt, now + machineLeft);
    if (person || now - since > silenceLimit) wake = std::min(wake, now + personLeft);
    if (pingAnswered_) wake = std::min(wake, std::max(nextPing_, since + pingInterval));
    r = sd->sd_bus_wait(bus_.get(), microseconds(wake - now) + 1);
    if (r < 0) return translateError(r, nullptr);
  }
  return errSecSuccess;
}

OSStatus BusConnection::await(Call& call) {
  for (;;) {
    const OSStatus status = waitUntil([&call] { return call.done; }, call.sentAt, false);
    if (status != errSecSuccess) return status;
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
  if (owner_.empty() && call.destination == nullptr) {
    const char* sender = sd->sd_bus_message_get_sender(call.reply.get());
    if (sender == nullptr) return errSecInternalComponent;
    owner_ = sender;
  }
  return errSecSuccess;
}

OSStatus BusConnection::awaitPerson(const std::function<bool()>& done) {
  return waitUntil(done, Clock::now(), true);
}

}  // namespace zorbel::secret_service
