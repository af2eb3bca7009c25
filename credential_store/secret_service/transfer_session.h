#pragma once

// The transfer session through which secrets cross the bus: opening it
// (OpenSession, encrypted with "dh-ietf1024-sha256-aes128-cbc-pkcs7", or
// "plain" only when the service answers that it does not support that),
// and the secret structs (session, parameters, value, content type) that it
// encrypts and decrypts.

#include <optional>
#include <string>

#include "bus_connection.h"
#include "session_crypto.h"

namespace zorbel::secret_service {

class TransferSession {
 public:
  explicit TransferSession(BusConnection& connection) : connection_(connection) {}

  // Starts opening the session, unless it is open or on its way; its reply
  // is awaited by the first call that needs it (await). Nothing is sent
  // before the service has answered a call of this connection: gnome-keyring
  // aborts a session opened by a client it has not yet registered.
  void start();

  // The session, opened (and started first) where needed.
  OSStatus await();

  // Forgets the session and anything on its way.
  void reset();

  // Writes a secret struct carrying secret under this open session; false
  // when it could not.
  bool writeSecret(MessageWriter& writer, const SecureBytes& secret, const char* contentType) const;

  // The secret of the secret struct a reply holds, decrypted. A secret for
  // another session is refused (errSecInternalComponent) and wiped in the
  // message.
  Outcome<SecureBytes> readSecret(const Call& reply) const;

  // The open session's object path.
  const std::string& path() const noexcept { return open_->path; }

 private:
  struct Open {
    std::string path;
    std::optional<SecureBytes> key;  // empty for a plain session
  };
  OSStatus openPlain();

  BusConnection& connection_;
  std::optional<DhKeyPair> keyPair_;
  PendingCall pending_;
  std::optional<Open> open_;
};

}  // namespace zorbel::secret_service
