#pragma once

// The connection to the session bus, shared by the calls of one process,
// and the call machinery on it: calls sent without waiting (so that
// independent calls share a round trip), their replies, signals, the re-send
// of a first call that gnome-keyring refused before it registered the
// client, the Secret Service's unique name (every call after its first reply
// goes to that one peer), and how long anything may wait.
//
// How long a run may wait. The connection keeps one clock per run (from
// connect to disconnect) and tells three kinds of waiting apart:
//
//   silence      nothing heard from the bus or the peer waited for: no reply
//                to a call, no answer to org.freedesktop.DBus.Peer.Ping, which
//                is sent about once a second (pingInterval) while a call has
//                waited longer than that. silenceLimit of it fails the run
//                with errSecInternalComponent, connecting included
//                (authentication, Hello): a socket nobody answers, a stopped
//                dbus-daemon or service.
//   person time  a prompt's wait for its Completed signal, another process's
//                wait that a person may be holding up (awaitPeer), and the
//                part beyond silenceLimit of a call that the service holds
//                while it still answers pings (KeePassXC shows its unlock
//                dialog inside SearchItems). At most personTimeLimit a run;
//                beyond it, errSecInteractionNotAllowed.
//   machine time everything else: at most machineTimeLimit a run, however
//                many calls it makes and however slowly each is answered;
//                beyond it, errSecInternalComponent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus_errors.h"
#include "bus_message.h"

namespace zorbel::secret_service {

// The bus's own names.
inline constexpr const char* busName = "org.freedesktop.DBus";
inline constexpr const char* busPath = "/org/freedesktop/DBus";
inline constexpr const char* busInterface = "org.freedesktop.DBus";
inline constexpr const char* peerInterface = "org.freedesktop.DBus.Peer";
inline constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

// The Secret Service's.
inline constexpr const char* serviceName = "org.freedesktop.secrets";
inline constexpr const char* servicePath = "/org/freedesktop/secrets";
inline constexpr const char* serviceInterface = "org.freedesktop.Secret.Service";
inline constexpr const char* itemInterface = "org.freedesktop.Secret.Item";
inline constexpr const char* collectionInterface = "org.freedesktop.Secret.Collection";
inline constexpr const char* promptInterface = "org.freedesktop.Secret.Prompt";
inline constexpr const char* sessionInterface = "org.freedesktop.Secret.Session";

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds silenceLimit{5'000};
inline constexpr std::chrono::milliseconds pingInterval{1'000};
inline constexpr std::chrono::milliseconds machineTimeLimit{30'000};
inline constexpr std::chrono::milliseconds personTimeLimit{300'000};
// How long an optional step (one beyond the plain flow, such as renaming an
// item of an earlier version or writing a wallet at once) may wait for its
// answers, as machine time. Past it the step is given up and the run goes on.
inline constexpr std::chrono::milliseconds optionalStepLimit{2'000};

class BusConnection;

// Writes a call's arguments; false when one could not be written.
using Arguments = std::function<bool(MessageWriter&)>;

// One method call: what it asks, and once it is done, its reply or error.
struct Call {
  Call() = default;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call();

  std::string destination;  // empty: the Secret Service
  std::string path;
  const char* interface = nullptr;
  const char* member = nullptr;
  Arguments arguments;

  Message reply;              // a method return
  std::string errorName;      // an error reply's name
  bool errorFromBus = false;  // the bus (or a proxy in its place) answered for the peer
  bool done = false;
  bool unsent = false;  // its arguments could not be written, or memory ran out
  std::uint32_t serial = 0;
  bool sentBeforeFirstReply = false;
  int attempts = 0;
  Clock::time_point sentAt;
  BusConnection* connection = nullptr;

  bool failedWith(const char* name) const noexcept { return errorName == name; }
  // The reply's arguments.
  MessageReader read() const { return MessageReader(reply.get()); }
};

using PendingCall = std::unique_ptr<Call>;

// A signal listened for while it lives.
struct SignalWatch {
  SignalWatch() = default;
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch();

  std::string sender;
  std::string path;
  const char* interface = nullptr;
  const char* member = nullptr;
  std::string rule;  // its match rule on the bus; empty for signals the bus sends us anyway
  std::function<void(MessageReader&)> onSignal;
  BusConnection* connection = nullptr;
};

class BusConnection {
 public:
  // Loads libdbus and connects, unless connected already.
  OSStatus connect();
  void disconnect();

  // Sends a call to the Secret Service without waiting for its reply.
  PendingCall call(std::string path, const char* interface, const char* member, Arguments arguments = {});
  // The same, to another peer on the bus.
  PendingCall callPeer(std::string destination, std::string path, const char* interface, const char* member,
                       Arguments arguments = {});
  // A call to the bus itself.
  PendingCall callBus(const char* member, Arguments arguments = {});
  // A property of a Secret Service object; its reply holds a variant.
  PendingCall getProperty(std::string path, const char* interface, const char* name);

  // Waits for the call's reply, within the run's time.
  OSStatus await(Call& call);
  // Waits for the call's reply until the deadline at most, counting the
  // wait as machine time; false when it did not come by then.
  bool awaitUntil(Call& call, Clock::time_point deadline);
  // Waits for a person's answer (a prompt): until done() is true, counting
  // the wait as person time.
  OSStatus awaitPerson(const std::function<bool()>& done);
  // Waits until done() for another process, which is pinged by its name
  // while the wait lasts: person time while it answers; once it has been
  // silent for silenceLimit, errSecInternalComponent.
  OSStatus awaitPeer(const std::function<bool()>& done, const std::string& peer);

  // Listens for a signal from sender (a unique name, or the bus) on path,
  // while the watch lives. The bus is asked to route it (AddMatch, not
  // waited for: the bus handles this connection's calls in order, so the
  // rule holds before any later call is made) unless askTheBus is false, for
  // the signals the bus sends this connection anyway (NameAcquired). arg0
  // narrows the rule.
  std::unique_ptr<SignalWatch> watch(std::string sender, std::string path, const char* interface,
                                     const char* member, std::function<void(MessageReader&)> onSignal,
                                     bool askTheBus = true, const std::string& arg0 = {});

  // The service's unique name; empty until the service has answered a call.
  const std::string& owner() const noexcept { return owner_; }

 private:
  friend struct Call;
  friend struct SignalWatch;
  enum class Waiting { call, person, peer, bounded };

  void send(Call& call);
  void forget(const Call& call) noexcept;
  void forget(const SignalWatch& watch) noexcept;
  static DBusHandlerResult onMessage(DBusConnection*, DBusMessage* message, void* data);
  void onReply(DBusMessage* message);
  void onSignal(DBusMessage* message);
  // Waits until done(); the wait began at since.
  OSStatus waitUntil(const std::function<bool()>& done, Clock::time_point since, Waiting waiting,
                     const std::string& pinged, std::optional<Clock::time_point> deadline = std::nullopt);
  void ping(const std::string& pinged, Clock::time_point now);

  Connection connection_;
  std::string owner_;
  std::string uniqueName_;
  bool disconnected_ = false;
  std::vector<Call*> calls_;  // sent and not yet answered
  std::vector<SignalWatch*> watches_;
  Clock::time_point runStart_;
  Clock::duration personTime_{};
  Clock::time_point lastReply_;
  // Pings: one at a time, to the peer being waited for.
  std::uint32_t pingSerial_ = 0;
  bool pingAnswered_ = true;
  Clock::time_point lastPingAnswer_;
  Clock::time_point nextPing_;
};

}  // namespace zorbel::secret_service
