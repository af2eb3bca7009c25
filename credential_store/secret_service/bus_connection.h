#pragma once

// The connection to the Secret Service on the session bus, shared by the
// calls of one process, and the call machinery on it: calls sent without
// waiting (so that independent calls share a round trip), their replies, the
// re-send of a first call that gnome-keyring refused before it registered
// the client, the service's unique name (every call after the first reply
// goes to that one peer), and how long anything may wait.
//
// How long a run may wait. The connection keeps one clock per run (from
// connect to disconnect) and tells three kinds of waiting apart:
//
//   silence      nothing heard from the bus or the service: no reply to a
//                call, no answer to org.freedesktop.DBus.Peer.Ping, which is
//                sent to the service about once a second (pingInterval) while
//                a call has waited longer than that. silenceLimit of it fails
//                the run with errSecInternalComponent, connecting included
//                (authentication, Hello): a socket nobody answers, a stopped
//                dbus-daemon or service.
//   person time  a prompt's wait for its Completed signal, and the part
//                beyond silenceLimit of a call that the service holds while
//                it still answers pings (KeePassXC shows its unlock dialog
//                inside SearchItems): a person may be looking at a dialog.
//                At most personTimeLimit a run; beyond it,
//                errSecInteractionNotAllowed.
//   machine time everything else: at most machineTimeLimit a run, however
//                many calls it makes and however slowly each is answered;
//                beyond it, errSecInternalComponent.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "bus_errors.h"
#include "sd_bus_library.h"

namespace zorbel::secret_service {

inline constexpr const char* serviceName = "org.freedesktop.secrets";
inline constexpr const char* servicePath = "/org/freedesktop/secrets";
inline constexpr const char* serviceInterface = "org.freedesktop.Secret.Service";
inline constexpr const char* itemInterface = "org.freedesktop.Secret.Item";
inline constexpr const char* collectionInterface = "org.freedesktop.Secret.Collection";
inline constexpr const char* promptInterface = "org.freedesktop.Secret.Prompt";
inline constexpr const char* sessionInterface = "org.freedesktop.Secret.Session";
inline constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds silenceLimit{5'000};
inline constexpr std::chrono::milliseconds pingInterval{1'000};
inline constexpr std::chrono::milliseconds machineTimeLimit{30'000};
inline constexpr std::chrono::milliseconds personTimeLimit{300'000};

class BusConnection;

// One method call: what it asks, and once it is done, its reply or error.
struct Call {
  const char* destination = nullptr;  // nullptr: the Secret Service
  std::string path;
  const char* interface;
  const char* member;
  std::function<int(sd_bus_message*)> appendArguments;

  Slot slot;
  Message reply;
  BusError error;
  int result = 0;  // negative errno when it could not be sent
  bool done = false;
  bool sentBeforeFirstReply = false;
  int attempts = 0;
  Clock::time_point sentAt;
  BusConnection* connection = nullptr;
};

using PendingCall = std::unique_ptr<Call>;

class BusConnection {
 public:
  // Loads libsystemd and connects, unless connected already.
  OSStatus connect();
  void disconnect();

  // Sends a call to the Secret Service without waiting for its reply.
  PendingCall start(std::string path, const char* interface, const char* member,
                    std::function<int(sd_bus_message*)> appendArguments);
  // The same, to another peer on the bus (the bus itself, say).
  PendingCall startTo(const char* destination, std::string path, const char* interface, const char* member,
                      std::function<int(sd_bus_message*)> appendArguments);

  // Waits for the call's reply, within the run's time.
  OSStatus await(Call& call);

  // Waits for a person's answer (a prompt): until done() is true, counting
  // the wait as person time.
  OSStatus awaitPerson(const std::function<bool()>& done);

  sd_bus* bus() const noexcept { return bus_.get(); }
  // The service's unique name; empty until the service has answered a call.
  const std::string& owner() const noexcept { return owner_; }

 private:
  void send(Call& call);
  static int onReply(sd_bus_message* reply, void* data, sd_bus_error*);
  static int onPingReply(sd_bus_message* reply, void* data, sd_bus_error*);
  // Waits until done(); a call's wait (person false) began at since.
  OSStatus waitUntil(const std::function<bool()>& done, Clock::time_point since, bool person);
  void ping(Clock::time_point now);

  Bus bus_;
  std::string owner_;
  Clock::time_point runStart_;
  Clock::time_point lastSignOfLife_;
  Clock::duration personTime_{};
  Slot ping_;
  bool pingAnswered_ = true;
  Clock::time_point nextPing_;
};

}  // namespace zorbel::secret_service
