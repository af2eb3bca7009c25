#pragma once

// The connection to the Secret Service on the session bus, shared by the
// calls of one process, and the call machinery on it: calls sent without
// waiting (so that independent calls share a round trip), their replies, the
// re-send of a first call that gnome-keyring refused before it registered
// the client, the service's unique name (every call after the first reply
// goes to that one peer), and how long anything may wait.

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

// One method call: what it asks, and once it is done, its reply or error.
struct Call {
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
};

using PendingCall = std::unique_ptr<Call>;

class BusConnection {
 public:
  // Loads libsystemd and connects, unless connected already.
  OSStatus connect();
  void disconnect();

  // Sends a call without waiting for its reply.
  PendingCall start(std::string path, const char* interface, const char* member,
                    std::function<int(sd_bus_message*)> appendArguments);

  // Waits for the call's reply (the call's own timeout bounds the wait).
  OSStatus await(Call& call);

  // Waits for a person's answer: until done() is true or the prompt's time
  // has run out (errSecInteractionNotAllowed).
  OSStatus awaitPerson(const std::function<bool()>& done);

  sd_bus* bus() const noexcept { return bus_.get(); }
  // The service's unique name; empty until the service has answered a call.
  const std::string& owner() const noexcept { return owner_; }

 private:
  void send(Call& call);
  static int onReply(sd_bus_message* reply, void* data, sd_bus_error*);

  Bus bus_;
  std::string owner_;
};

}  // namespace zorbel::secret_service
