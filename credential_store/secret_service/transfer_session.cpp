// The transfer session: opening it, and the secret structs it carries
// (transfer_session.h).

#include "transfer_session.h"

#include <cerrno>

namespace zorbel::secret_service {
namespace {

constexpr const char* encryptedAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr const char* plainAlgorithm = "plain";
// One session in 256 has a shared value with a leading zero byte and is
// replaced; eight in a row happen once in 2^64 sessions.
constexpr int maximumSessionAttempts = 8;

// Secret bytes that sit in a message's own buffer are wiped there once they
// are no longer needed.
void wipeInMessage(const void* data, std::size_t size) noexcept { wipeMemory(const_cast<void*>(data), size); }

}  // namespace

void TransferSession::start() {
  if (open_ || pending_ || connection_.owner().empty()) return;
  keyPair_ = DhKeyPair::generate();
  if (!keyPair_) return;  // reported when the session is awaited
  const SecureBytes publicKey = keyPair_->publicKey();
  pending_ = connection_.start(servicePath, serviceInterface, "OpenSession", [publicKey](sd_bus_message* m) {
    int r = sd->sd_bus_message_append_basic(m, 's', encryptedAlgorithm);
    if (r >= 0) r = sd->sd_bus_message_open_container(m, 'v', "ay");
    if (r >= 0) r = sd->sd_bus_message_append_array(m, 'y', publicKey.data(), publicKey.size());
    if (r >= 0) r = sd->sd_bus_message_close_container(m);
    return r;
  });
}

void TransferSession::reset() {
  open_.reset();
  pending_.reset();
  keyPair_.reset();
}

// A session whose shared value starts with a zero byte is closed and another
// one opened with a new exponent, since services disagree on the key such a
// value gives (see KeyAgreement).
OSStatus TransferSession::await() {
  for (int attempt = 1; !open_; ++attempt) {
    start();
    if (!pending_) return errSecInternalComponent;  // no random bytes, or no call answered yet
    PendingCall pending = std::move(pending_);
    const OSStatus status = connection_.await(*pending);
    if (pending->error.is("org.freedesktop.DBus.Error.NotSupported")) return openPlain();
    if (status != errSecSuccess) return status;

    sd_bus_message* reply = pending->reply.get();
    const void* peerKey = nullptr;
    std::size_t peerKeySize = 0;
    const char* path = nullptr;
    int r = sd->sd_bus_message_enter_container(reply, 'v', "ay");
    if (r >= 0) r = sd->sd_bus_message_read_array(reply, 'y', &peerKey, &peerKeySize);
    if (r >= 0) r = sd->sd_bus_message_exit_container(reply);
    if (r >= 0) r = sd->sd_bus_message_read_basic(reply, 'o', &path);
    if (r < 0) return errSecInternalComponent;
    KeyAgreement agreement = keyPair_->agree({static_cast<const std::uint8_t*>(peerKey), peerKeySize});
    keyPair_.reset();
    if (!agreement.key) return errSecInternalComponent;
    if (!agreement.sharedValueIsShort) {
      open_ = Open{path, std::move(agreement.key)};
    } else {
      // Nothing waits for the answer to this.
      connection_.start(path, sessionInterface, "Close", [](sd_bus_message*) { return 0; });
      if (attempt == maximumSessionAttempts) return errSecInternalComponent;
    }
  }
  return errSecSuccess;
}

OSStatus TransferSession::openPlain() {
  PendingCall call = connection_.start(servicePath, serviceInterface, "OpenSession", [](sd_bus_message* m) {
    return sd->sd_bus_message_append(m, "sv", plainAlgorithm, "s", "");
  });
  const OSStatus status = connection_.await(*call);
  if (status != errSecSuccess) return status;
  const char* path = nullptr;
  if (sd->sd_bus_message_skip(call->reply.get(), "v") < 0 ||
      sd->sd_bus_message_read_basic(call->reply.get(), 'o', &path) < 0) {
    return errSecInternalComponent;
  }
  open_ = Open{path, std::nullopt};
  return errSecSuccess;
}

// Under the encrypted session the secret is encrypted straight into the
// message's own buffer, so no other copy of it is made.
int TransferSession::appendSecret(sd_bus_message* message, const SecureBytes& secret,
                                  const char* contentType) const {
  int r = sd->sd_bus_message_open_container(message, 'r', "oayays");
  if (r >= 0) r = sd->sd_bus_message_append_basic(message, 'o', open_->path.c_str());
  if (!open_->key) {
    if (r >= 0) r = sd->sd_bus_message_append_array(message, 'y', nullptr, 0);
    if (r >= 0) r = sd->sd_bus_message_append_array(message, 'y', secret.data(), secret.size());
  } else {
    // The ciphertext's space is the last thing appended before it is
    // filled: appending more could move the message's buffer.
    std::uint8_t iv[aesBlockBytes];
    if (r >= 0 && !fillRandom(iv)) r = -EIO;
    if (r >= 0) r = sd->sd_bus_message_append_array(message, 'y', iv, sizeof iv);
    void* ciphertext = nullptr;
    const std::size_t size = encryptedSize(secret.size());
    if (r >= 0) r = sd->sd_bus_message_append_array_space(message, 'y', size, &ciphertext);
    if (r >= 0 && !encryptSecret(*open_->key, secret, iv, {static_cast<std::uint8_t*>(ciphertext), size})) {
      r = -EIO;
    }
  }
  if (r >= 0) r = sd->sd_bus_message_append_basic(message, 's', contentType);
  if (r >= 0) r = sd->sd_bus_message_close_container(message);
  return r;
}

Outcome<SecureBytes> TransferSession::readSecret(sd_bus_message* reply) const {
  const char* sessionPath = nullptr;
  const void* parameters = nullptr;
  std::size_t parametersSize = 0;
  const void* value = nullptr;
  std::size_t valueSize = 0;
  const char* type = nullptr;
  int r = sd->sd_bus_message_enter_container(reply, 'r', "oayays");
  if (r >= 0) r = sd->sd_bus_message_read_basic(reply, 'o', &sessionPath);
  if (r >= 0) r = sd->sd_bus_message_read_array(reply, 'y', &parameters, &parametersSize);
  if (r >= 0) r = sd->sd_bus_message_read_array(reply, 'y', &value, &valueSize);
  if (r >= 0) r = sd->sd_bus_message_read_basic(reply, 's', &type);
  if (r < 0) return {errSecInternalComponent, {}};
  // A secret for another session is not ours to decrypt or to pass on.
  if (open_->path != sessionPath) {
    wipeInMessage(value, valueSize);
    return {errSecInternalComponent, {}};
  }
  const auto* bytes = static_cast<const std::uint8_t*>(value);
  Outcome<SecureBytes> secret;
  if (!open_->key) {
    secret.value.assign(bytes, bytes + valueSize);
    wipeInMessage(value, valueSize);
    return secret;
  }
  std::optional<SecureBytes> plain = decryptSecret(
      *open_->key, {static_cast<const std::uint8_t*>(parameters), parametersSize}, {bytes, valueSize});
  if (!plain) return {errSecInternalComponent, {}};
  secret.value = std::move(*plain);
  return secret;
}

}  // namespace zorbel::secret_service
