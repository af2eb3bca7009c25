// The transfer session: opening it, and the secret structs it carries
// (transfer_session.h).

#include "transfer_session.h"

#include <span>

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
  pending_ = connection_.call(servicePath, serviceInterface, "OpenSession", [this](MessageWriter& w) {
    return w.string(encryptedAlgorithm).open('v', "ay").bytes(keyPair_->publicKey()).close().ok();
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
    if (pending->failedWith(DBUS_ERROR_NOT_SUPPORTED)) return openPlain();
    if (status != errSecSuccess) return status;

    MessageReader reply = pending->read();
    const std::span<const std::uint8_t> peerKey = reply.enter('v').bytes();
    reply.leave();
    const std::string path = reply.path();
    if (!reply.ok()) return errSecInternalComponent;
    KeyAgreement agreement = keyPair_->agree(peerKey);
    keyPair_.reset();
    if (!agreement.key) return errSecInternalComponent;
    if (!agreement.sharedValueIsShort) {
      open_ = Open{path, std::move(agreement.key)};
    } else {
      // Nothing waits for the answer to this.
      connection_.call(path, sessionInterface, "Close");
      if (attempt == maximumSessionAttempts) return errSecInternalComponent;
    }
  }
  return errSecSuccess;
}

OSStatus TransferSession::openPlain() {
  const PendingCall call = connection_.call(
      servicePath, serviceInterface, "OpenSession",
      [](MessageWriter& w) { return w.string(plainAlgorithm).open('v', "s").string("").close().ok(); });
  const OSStatus status = connection_.await(*call);
  if (status != errSecSuccess) return status;
  MessageReader reply = call->read();
  const std::string path = reply.skip().path();
  if (!reply.ok()) return errSecInternalComponent;
  open_ = Open{path, std::nullopt};
  return errSecSuccess;
}

bool TransferSession::writeSecret(MessageWriter& writer, const SecureBytes& secret,
                                  const char* contentType) const {
  writer.open('r').path(open_->path);
  if (!open_->key) {
    writer.bytes({}).bytes(secret);
  } else {
    std::uint8_t iv[aesBlockBytes];
    SecureBytes ciphertext(encryptedSize(secret.size()));
    if (!fillRandom(iv) || !encryptSecret(*open_->key, secret, iv, ciphertext)) return false;
    writer.bytes(iv).bytes(ciphertext);
  }
  return writer.string(contentType).close().ok();
}

Outcome<SecureBytes> TransferSession::readSecret(const Call& call) const {
  MessageReader reply = call.read();
  reply.enter('r');
  const std::string sessionPath = reply.path();
  const std::span<const std::uint8_t> parameters = reply.bytes();
  const std::span<const std::uint8_t> value = reply.bytes();
  reply.string();  // the content type: the bytes are handed back whatever it says
  reply.leave();
  if (!reply.ok()) {
    wipeInMessage(value.data(), value.size());
    return {errSecInternalComponent, {}};
  }
  // A secret for another session is not ours to decrypt or to pass on.
  if (open_->path != sessionPath) {
    wipeInMessage(value.data(), value.size());
    return {errSecInternalComponent, {}};
  }
  Outcome<SecureBytes> secret;
  if (!open_->key) {
    secret.value.assign(value.begin(), value.end());
    wipeInMessage(value.data(), value.size());
    return secret;
  }
  std::optional<SecureBytes> plain = decryptSecret(*open_->key, parameters, value);
  if (!plain) return {errSecInternalComponent, {}};
  secret.value = std::move(*plain);
  return secret;
}

}  // namespace zorbel::secret_service
