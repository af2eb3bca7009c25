#pragma once

// The transfer encryption of the Secret Service session algorithm
// "dh-ietf1024-sha256-aes128-cbc-pkcs7": a Diffie-Hellman exchange in the
// 1024-bit MODP group of RFC 2409 (generator 2), HKDF-SHA256 with no salt and
// empty info giving an AES-128 key, then AES-128-CBC with PKCS#7 padding and
// a fresh random IV for every secret.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "../secure_buffer.h"

namespace zorbel::secret_service {

inline constexpr std::size_t dhPrimeBytes = 128;
inline constexpr std::size_t dhPrivateExponentBytes = 32;
inline constexpr std::size_t aesKeyBytes = 16;
inline constexpr std::size_t aesBlockBytes = 16;

// What an exchange with a peer's public value gives.
struct KeyAgreement {
  // The AES key; empty when the peer's value is not in 2..p-2.
  std::optional<SecureBytes> key;
  // The shared value 2^xy mod p has a leading zero byte. Services hash such a
  // value differently: gnome-keyring and KeePassXC pad it to the prime's
  // length, kwalletd strips the zeros. The key above is the padded one; a
  // client that may meet either convention opens a new session instead.
  bool sharedValueIsShort = false;
};

// One side of the exchange: a private exponent of 256 random bits and the
// public value 2^x mod p. Wipes the exponent when destroyed.
class DhKeyPair {
 public:
  // Empty when the system gives no random bytes. The public value never
  // starts with the byte 0xFF: kwalletd misreads such a value, so the
  // exponent is drawn again (about one pair in 256).
  static std::optional<DhKeyPair> generate();

  // The pair of a given exponent (big-endian, dhPrivateExponentBytes long),
  // which generate() draws; tests give fixed ones. Empty when the exponent is
  // zero or of another length, or when its public value starts with 0xFF.
  static std::optional<DhKeyPair> fromPrivateExponent(std::span<const std::uint8_t> exponent);

  DhKeyPair(DhKeyPair&&) noexcept = default;
  DhKeyPair& operator=(DhKeyPair&&) noexcept = default;
  ~DhKeyPair() = default;

  // The public value, big-endian, always exactly dhPrimeBytes long, zeros on
  // the left: kwalletd refuses any other length.
  const SecureBytes& publicKey() const noexcept { return publicKey_; }

  // The exchange with the peer whose public value (big-endian, unsigned, of
  // any length: services send 127 to 129 bytes) is given.
  KeyAgreement agree(std::span<const std::uint8_t> peerPublicKey) const;

  // The AES key shared with the peer, the shared value padded to the prime's
  // length as the service side of gnome-keyring does. Empty when the peer's
  // value is not in 2..p-2.
  std::optional<SecureBytes> deriveSessionKey(std::span<const std::uint8_t> peerPublicKey) const {
    return agree(peerPublicKey).key;
  }

 private:
  DhKeyPair() = default;
  SecureBytes privateExponent_;
  SecureBytes publicKey_;
};

// The ciphertext's length for a plaintext of plaintextSize bytes: PKCS#7
// always adds 1 to 16 bytes.
constexpr std::size_t encryptedSize(std::size_t plaintextSize) noexcept {
  return plaintextSize + aesBlockBytes - plaintextSize % aesBlockBytes;
}

// Encrypts plaintext into ciphertext (encryptedSize(plaintext.size()) bytes,
// which may be memory the caller sends from directly) under iv, which must be
// fresh random bytes (fillRandom) for every secret. False when a size is wrong.
bool encryptSecret(const SecureBytes& key, std::span<const std::uint8_t> plaintext,
                   std::span<const std::uint8_t> iv, std::span<std::uint8_t> ciphertext);

// Empty when the IV, the length or the padding is wrong.
std::optional<SecureBytes> decryptSecret(const SecureBytes& key, std::span<const std::uint8_t> iv,
                                         std::span<const std::uint8_t> ciphertext);

// Fills the buffer from the kernel's random source; false when it cannot.
bool fillRandom(std::span<std::uint8_t> buffer) noexcept;

}  // namespace zorbel::secret_service
