// The connection to the session bus and the call machinery on it, with the
// run's clock: silence, person time and machine time (bus_connection.h).

#include "bus_connection.h"

#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <string_view>

namespace zorbel::secret_service {
namespace {

constexpr int maximumFirstCallAttempts = 3;
// The largest message the protocol allows: a key of up to 64 MiB comes back
// in one.
constexpr long maximumMessageSize = DBUS_MAXIMUM_MESSAGE_LENGTH;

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

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the bus socket
// in XDG_RUNTIME_DIR; nothing when there is neither.
std::optional<std::string> sessionBusAddress() {
  if (const char* address = secure_getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr) return address;
  if (const char* directory = secure_getenv("XDG_RUNTIME_DIR"); directory != nullptr) {
    return "unix:path=" + escapeAddressValue(directory) + "/bus";
  }
  return std::nullopt;
}

int milliseconds(Clock::duration duration) {
  const auto count = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count() + 1;
  return count <= 0 ? 0 : count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

// The peer a ping is answered by, or the bus when it answers for a peer
// that is not there.
bool answeredByPeer(DBusMessage* reply) {
  if (db->dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN) return true;
  const char* sender = db->dbus_message_get_sender(reply);
  return sender != nullptr && std::string_view(sender) != busName;
}

}  // namespace

Call::~Call() {
  if (connection != nullptr) connection->forget(*this);
}

SignalWatch::~SignalWatch() {
  if (connection != nullptr) connection->forget(*this);
}

OSStatus BusConnection::connect() {
  if (connection_) return errSecSuccess;
  if (!loadDbusLibrary()) return errSecNotAvailable;
  const std::optional<std::string> address = sessionBusAddress();
  if (!address) return errSecNotAvailable;
  DBusError error;
  db->dbus_error_init(&error);
  DBusConnection* raw = db->dbus_connection_open_private(address->c_str(), &error);
  const OSStatus opened = raw != nullptr ? errSecSuccess : translateConnectError(error.name);
  db->dbus_error_free(&error);
  if (raw == nullptr) return opened;
  connection_.reset(raw);
  db->dbus_connection_set_exit_on_disconnect(raw, FALSE);
  db->dbus_connection_set_max_message_size(raw, maximumMessageSize);
  db->dbus_connection_set_max_received_size(raw, 2 * maximumMessageSize);
  if (!db->dbus_connection_add_filter(raw, onMessage, this, nullptr)) {
    disconnect();
    return errSecInternalComponent;
  }
  runStart_ = lastReply_ = nextPing_ = Clock::now();
  personTime_ = {};
  pingAnswered_ = true;
  // Authentication happens on the way to Hello's reply, and is waited for
  // like any call.
  const PendingCall hello = callBus("Hello");
  OSStatus status = await(*hello);
  if (status == errSecSuccess) {
    MessageReader reader = hello->read();
    const char* name = reader.string();
    if (!reader.ok() || !db->dbus_bus_set_unique_name(raw, name)) status = errSecInternalComponent;
    uniqueName_ = name;
  }
  if (status != errSecSuccess) disconnect();
  return status;
}

void BusConnection::disconnect() {
  for (Call* call : calls_) call->connection = nullptr;
  for (SignalWatch* watch : watches_) watch->connection = nullptr;
  calls_.clear();
  watches_.clear();
  connection_.reset();
  owner_.clear();
  uniqueName_.clear();
  disconnected_ = false;
}

PendingCall BusConnection::call(std::string path, const char* interface, const char* member,
                                Arguments arguments) {
  return callPeer({}, std::move(path), interface, member, std::move(arguments));
}

PendingCall BusConnection::callBus(const char* member, Arguments arguments) {
  return callPeer(busName, busPath, busInterface, member, std::move(arguments));
}

PendingCall BusConnection::getProperty(std::string path, const char* interface, const char* name) {
  return call(std::move(path), propertiesInterface, "Get",
              [interface, name](MessageWriter& w) { return w.string(interface).string(name).ok(); });
}

PendingCall BusConnection::callPeer(std::string destination, std::string path, const char* interface,
                                    const char* member, Arguments arguments) {
  auto call = std::make_unique<Call>();
  call->destination = std::move(destination);
  call->path = std::move(path);
  call->interface = interface;
  call->member = member;
  call->arguments = std::move(arguments);
  send(*call);
  return call;
}

void BusConnection::send(Call& call) {
  forget(call);
  call.done = false;
  call.unsent = false;
  call.reply.reset();
  call.errorName.clear();
  call.errorFromBus = false;
  call.sentBeforeFirstReply = call.destination.empty() && owner_.empty();
  call.sentAt = Clock::now();
  ++call.attempts;
  // Calls go to the service's unique connection once it is known, so that
  // every call of a run reaches one and the same peer.
  const std::string& destination = !call.destination.empty() ? call.destination : owner_;
  Message message(db->dbus_message_new_method_call(destination.empty() ? serviceName : destination.c_str(),
                                                   call.path.c_str(), call.interface, call.member));
  bool written = message != nullptr;
  if (written && call.arguments) {
    MessageWriter writer(message.get());
    written = call.arguments(writer) && writer.ok();
  }
  dbus_uint32_t serial = 0;
  if (written) written = db->dbus_connection_send(connection_.get(), message.get(), &serial);
  if (!written) {
    call.unsent = true;
    call.done = true;
    return;
  }
  call.serial = serial;
  call.connection = this;
  calls_.push_back(&call);
}

void BusConnection::forget(const Call& call) noexcept { std::erase(calls_, &call); }

void BusConnection::forget(const SignalWatch& watch) noexcept {
  std::erase(watches_, &watch);
  if (!watch.rule.empty() && connection_) {
    // Nothing waits for the answer to this.
    callBus("RemoveMatch", [rule = watch.rule](MessageWriter& w) { return w.string(rule).ok(); });
  }
}

std::unique_ptr<SignalWatch> BusConnection::watch(std::string sender, std::string path, const char* interface,
                                                  const char* member,
                                                  std::function<void(MessageReader&)> onSignal,
                                                  bool askTheBus, const std::string& arg0) {
  auto watch = std::make_unique<SignalWatch>();
  watch->sender = std::move(sender);
  watch->path = std::move(path);
  watch->interface = interface;
  watch->member = member;
  watch->onSignal = std::move(onSignal);
  if (askTheBus) {
    // Names and paths come from the bus and the service: no quote in them.
    watch->rule = "type='signal',sender='" + watch->sender + "',path='" + watch->path + "',interface='" +
                  interface + "',member='" + member + "'";
    if (!arg0.empty()) watch->rule += ",arg0='" + arg0 + "'";
    // Its answer is not waited for: the bus handles this connection's
    // messages in order, so the rule holds before any later call is made.
    callBus("AddMatch", [rule = watch->rule](MessageWriter& w) { return w.string(rule).ok(); });
  }
  watch->connection = this;
  watches_.push_back(watch.get());
  return watch;
}

DBusHandlerResult BusConnection::onMessage(DBusConnection*, DBusMessage* message, void* data) {
  auto* connection = static_cast<BusConnection*>(data);
  switch (db->dbus_message_get_type(message)) {
    case DBUS_MESSAGE_TYPE_METHOD_RETURN:
    case DBUS_MESSAGE_TYPE_ERROR:
      connection->onReply(message);
      return DBUS_HANDLER_RESULT_HANDLED;
    case DBUS_MESSAGE_TYPE_SIGNAL:
      connection->onSignal(message);
      return DBUS_HANDLER_RESULT_HANDLED;
    default:
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
}

void BusConnection::onReply(DBusMessage* message) {
  const dbus_uint32_t serial = db->dbus_message_get_reply_serial(message);
  if (serial == pingSerial_ && !pingAnswered_) {
    pingAnswered_ = true;
    if (answeredByPeer(message)) lastPingAnswer_ = Clock::now();
    return;
  }
  const auto found =
      std::ranges::find_if(calls_, [serial](const Call* call) { return call->serial == serial; });
  if (found == calls_.end()) return;  // a call nobody waits for any more
  Call& call = **found;
  calls_.erase(found);
  call.done = true;
  lastReply_ = Clock::now();
  if (db->dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_ERROR) {
    const char* name = db->dbus_message_get_error_name(message);
    call.errorName = name != nullptr && *name != '\0' ? name : DBUS_ERROR_FAILED;
    const char* sender = db->dbus_message_get_sender(message);
    // The bus stamps every peer's message with its sender: one without is
    // the bus's own, or a filtering proxy's answering in its place.
    call.errorFromBus = sender == nullptr || std::string_view(sender) == busName;
  } else {
    call.reply.reset(db->dbus_message_ref(message));
  }
}

void BusConnection::onSignal(DBusMessage* message) {
  const auto is = [](const char* value, const std::string& expected) {
    return value != nullptr && expected == value;
  };
  const char* interface = db->dbus_message_get_interface(message);
  const char* member = db->dbus_message_get_member(message);
  if (is(interface, DBUS_INTERFACE_LOCAL) && is(member, "Disconnected")) {
    disconnected_ = true;
    return;
  }
  const char* sender = db->dbus_message_get_sender(message);
  const char* path = db->dbus_message_get_path(message);
  // A watch may end the wait that it belongs to, but never itself: the
  // list is walked by index.
  for (std::size_t index = 0; index < watches_.size(); ++index) {
    SignalWatch& watch = *watches_[index];
    if (is(sender, watch.sender) && is(path, watch.path) && is(interface, watch.interface) &&
        is(member, watch.member)) {
      MessageReader reader(message);
      watch.onSignal(reader);
    }
  }
}

void BusConnection::ping(const std::string& pinged, Clock::time_point now) {
  if (!pingAnswered_ || now < nextPing_) return;  // one ping at a time
  nextPing_ = now + pingInterval;
  Message message(db->dbus_message_new_method_call(pinged.c_str(), "/", peerInterface, "Ping"));
  dbus_uint32_t serial = 0;
  // A ping that could not be sent is not waited for.
  pingAnswered_ = message == nullptr || !db->dbus_connection_send(connection_.get(), message.get(), &serial);
  if (!pingAnswered_) pingSerial_ = serial;
}

OSStatus BusConnection::waitUntil(const std::function<bool()>& done, Clock::time_point since, Waiting waiting,
                                  const std::string& pinged, std::optional<Clock::time_point> deadline) {
  // Signs of life count from the start of this wait, and only from the one
  // waited for: a peer waited for by name answers only its pings.
  lastPingAnswer_ = since;
  pingAnswered_ = true;
  nextPing_ = since + pingInterval;
  Clock::time_point last = Clock::now();
  for (;;) {
    while (db->dbus_connection_dispatch(connection_.get()) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    if (done()) return errSecSuccess;
    if (disconnected_) return errSecInternalComponent;
    const Clock::time_point now = Clock::now();
    const bool person = waiting == Waiting::person || waiting == Waiting::peer ||
                        (waiting == Waiting::call && now - since > silenceLimit);
    if (person) personTime_ += now - last;
    last = now;
    if (deadline && now >= *deadline) return errSecInternalComponent;
    const Clock::duration machineLeft = machineTimeLimit - ((now - runStart_) - personTime_);
    const Clock::duration personLeft = personTimeLimit - personTime_;
    if (machineLeft <= Clock::duration::zero()) return errSecInternalComponent;
    if (personLeft <= Clock::duration::zero()) return errSecInteractionNotAllowed;
    Clock::time_point heard = std::max(since, lastPingAnswer_);
    if (waiting != Waiting::peer) heard = std::max(heard, lastReply_);
    const Clock::time_point silentAt = heard + silenceLimit;
    if (now >= silentAt) return errSecInternalComponent;
    // No ping before Hello's answer: the bus takes no other call first.
    if (!pinged.empty() && now - since >= pingInterval) ping(pinged, now);
    Clock::time_point wake = std::min(silentAt, now + machineLeft);
    if (person) wake = std::min(wake, now + personLeft);
    if (deadline) wake = std::min(wake, *deadline);
    if (pingAnswered_ && !pinged.empty()) wake = std::min(wake, std::max(nextPing_, since + pingInterval));
    if (!db->dbus_connection_read_write(connection_.get(), milliseconds(wake - now))) {
      // Whatever came before the end is still handled.
      while (db->dbus_connection_dispatch(connection_.get()) == DBUS_DISPATCH_DATA_REMAINS) {
      }
      return done() ? errSecSuccess : errSecInternalComponent;
    }
  }
}

OSStatus BusConnection::await(Call& call) {
  for (;;) {
    if (call.unsent) return errSecInternalComponent;
    // The service is pinged while its call waits; the bus, while one of
    // its own does (after Hello).
    const bool toService = call.destination.empty();
    const std::string pinged = toService             ? (owner_.empty() ? serviceName : owner_)
                               : uniqueName_.empty() ? std::string()
                                                     : call.destination;
    const OSStatus status = waitUntil([&call] { return call.done; }, call.sentAt, Waiting::call, pinged);
    if (status != errSecSuccess) return status;
    // gnome-keyring registers a new client from a callback that may run
    // only after that client's first calls were dispatched; such a call
    // fails with UnknownMethod without having been carried out. Only calls
    // sent before the service's first reply, and only for that error, are
    // sent again.
    if (call.sentBeforeFirstReply && call.attempts < maximumFirstCallAttempts &&
        call.failedWith(DBUS_ERROR_UNKNOWN_METHOD)) {
      send(call);
      continue;
    }
    break;
  }
  if (call.unsent) return errSecInternalComponent;
  if (!call.errorName.empty())
    return translateError(call.errorName, call.errorFromBus,
                          std::string_view(call.interface) == itemInterface);
  if (owner_.empty() && call.destination.empty()) {
    const char* sender = db->dbus_message_get_sender(call.reply.get());
    if (sender == nullptr) return errSecInternalComponent;
    owner_ = sender;
  }
  return errSecSuccess;
}

bool BusConnection::awaitUntil(Call& call, Clock::time_point deadline) {
  if (call.unsent) return false;
  const std::string pinged =
      call.destination.empty() ? (owner_.empty() ? serviceName : owner_) : call.destination;
  return waitUntil([&call] { return call.done; }, call.sentAt, Waiting::bounded, pinged, deadline) ==
             errSecSuccess &&
         call.errorName.empty();
}

OSStatus BusConnection::awaitPerson(const std::function<bool()>& done) {
  return waitUntil(done, Clock::now(), Waiting::person, owner_.empty() ? serviceName : owner_);
}

OSStatus BusConnection::awaitPeer(const std::function<bool()>& done, const std::string& peer) {
  return waitUntil(done, Clock::now(), Waiting::peer, peer);
}

}  // namespace zorbel::secret_service
