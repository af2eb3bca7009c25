/*
 * Carries out the session algorithm's math with GMP and its ciphers with nettle.
 * useWipingGmpAllocator, called first in both places that build Integers, makes GMP wipe each
 * block it frees or moves. DhKeyPair::generate draws random exponents through fillRandom and
 * fromPrivateExponent until one gives a public value without a leading 0xFF. agree checks the
 * peer's value, raises it to the private exponent, and runs the shared value, padded to 128 bytes,
 * through HKDF-SHA256 to get the AES-128 key. encryptSecret and decryptSecret apply AES-128-CBC
 * with PKCS#7 padding under that key.
 */
#include "session_crypto.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gmp.h>
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <sys/random.h>

namespace zorbel::secret_service {
namespace {

// RFC 2409, section 6.2: the Second Oakley Group, 2^1024 - 2^960 - 1 + 2^64 * { [2^894 pi] + 129093 }.
constexpr std::uint8_t oakleyGroup2Prime[dhPrimeBytes] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
    0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
    0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
    0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
    0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x37, 0xED, 0x6B, 0x0B, 0xFF, 0x5C, 0xB6, 0xF4, 0x06, 0xB7, 0xED,
    0xEE, 0x38, 0x6B, 0xFB, 0x5A, 0x89, 0x9F, 0xA5, 0xAE, 0x9F, 0x24, 0x11, 0x7C, 0x4B, 0x1F, 0xE6,
    0x49, 0x28, 0x66, 0x51, 0xEC, 0xE6, 0x53, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

// GMP keeps the exponent and the shared value in limbs it allocates itself;
// these functions wipe every block before GMP lets go of it.
void* wipingReallocate(void* block, std::size_t oldSize, std::size_t newSize) {
  // A fresh block is used instead of realloc, since realloc may release the old block without
  // wiping it; the old contents are copied over, then wiped and freed.
  void* fresh = std::malloc(newSize);
  if (fresh == nullptr) std::abort();  // GMP has no way to report it either
  std::memcpy(fresh, block, oldSize < newSize ? oldSize : newSize);
  wipeMemory(block, oldSize);
  std::free(block);
  return fresh;
}

void wipingFree(void* block, std::size_t size) {
  wipeMemory(block, size);
  std::free(block);
}

void useWipingGmpAllocator() {
  static const bool installed = [] {
    // The null first argument keeps GMP's default allocation function; only resizing and freeing
    // are replaced. The static initializer installs them once, even under concurrent first calls.
    mp_set_memory_functions(nullptr, wipingReallocate, wipingFree);
    return true;
  }();
  (void)installed;
}

// An mpz_t that is cleared (and so wiped) when it goes out of scope.
class Integer {
 public:
  Integer() { mpz_init(value_); }
  Integer(const Integer&) = delete;
  Integer& operator=(const Integer&) = delete;
  ~Integer() { mpz_clear(value_); }
  mpz_ptr get() noexcept { return value_; }
  mpz_srcptr get() const noexcept { return value_; }

  void setBigEndian(std::span<const std::uint8_t> bytes) {
    // Most significant byte first, one byte per word, no nail bits; an empty span gives zero.
    mpz_import(value_, bytes.size(), 1, 1, 1, 0, bytes.data());
  }

  // The value as exactly `width` big-endian bytes, zeros on the left.
  SecureBytes bigEndian(std::size_t width) const {
    SecureBytes out(width, 0);
    // Bits rounded up to whole bytes: 0x01FF has 9 bits, needs 2, and is written at out[width-2].
    // Zero reports one bit but exports nothing, so out stays all zeros. The caller must ensure
    // needed is at most width.
    const std::size_t needed = (mpz_sizeinbase(value_, 2) + 7) / 8;
    std::size_t written = 0;
    if (mpz_sgn(value_) != 0) mpz_export(out.data() + (width - needed), &written, 1, 1, 1, 0, value_);
    return out;
  }

 private:
  mpz_t value_;
};

}  // namespace

bool fillRandom(std::span<std::uint8_t> buffer) noexcept {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    // getrandom may return fewer bytes than asked, so the loop resumes at the first unfilled byte.
    // An interrupted call is retried, and any other failure or a zero count gives false.
    const ssize_t count = getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    filled += static_cast<std::size_t>(count);
  }
  return true;
}

std::optional<DhKeyPair> DhKeyPair::generate() {
  SecureBytes exponent(dhPrivateExponentBytes);
  // A draw is refused with probability 1/256 (a leading 0xFF), so the
  // bound is never reached unless the random source is broken.
  for (int draw = 0; draw < 64; ++draw) {
    if (!fillRandom(exponent)) return std::nullopt;
    std::optional<DhKeyPair> pair = fromPrivateExponent(exponent);
    if (pair) return pair;
  }
  return std::nullopt;
}

std::optional<DhKeyPair> DhKeyPair::fromPrivateExponent(std::span<const std::uint8_t> exponentBytes) {
  // The length is checked before any GMP work.
  if (exponentBytes.size() != dhPrivateExponentBytes) return std::nullopt;
  useWipingGmpAllocator();
  Integer prime, exponent, generator, publicValue;
  prime.setBigEndian(oakleyGroup2Prime);
  mpz_set_ui(generator.get(), 2);
  exponent.setBigEndian(exponentBytes);
  // mpz_powm_sec needs a positive exponent, and zero would make the public value 1.
  if (mpz_sgn(exponent.get()) == 0) return std::nullopt;
  DhKeyPair pair;
  // The bytes are kept as given, and agree imports them again.
  pair.privateExponent_.assign(exponentBytes.begin(), exponentBytes.end());
  // mpz_powm_sec is GMP's constant-time exponentiation; it requires an odd modulus, which the
  // prime is.
  mpz_powm_sec(publicValue.get(), generator.get(), exponent.get(), prime.get());
  pair.publicKey_ = publicValue.bigEndian(dhPrimeBytes);
  // Returning here destroys pair, and generate then draws a new exponent.
  if (pair.publicKey_.front() == 0xFF) return std::nullopt;
  return pair;
}

KeyAgreement DhKeyPair::agree(std::span<const std::uint8_t> peerPublicKey) const {
  useWipingGmpAllocator();
  Integer prime, peer, exponent, shared, limit;
  prime.setBigEndian(oakleyGroup2Prime);
  peer.setBigEndian(peerPublicKey);
  mpz_sub_ui(limit.get(), prime.get(), 1);
  // The check rejects 0, 1, p-1 and anything at or above the prime; the empty KeyAgreement has no
  // key.
  if (mpz_cmp_ui(peer.get(), 1) <= 0 || mpz_cmp(peer.get(), limit.get()) >= 0) return {};
  exponent.setBigEndian(privateExponent_);
  mpz_powm_sec(shared.get(), peer.get(), exponent.get(), prime.get());

  KeyAgreement agreement;
  const SecureBytes input = shared.bigEndian(dhPrimeBytes);
  // A leading zero byte means the shared value is below 2^1016.
  agreement.sharedValueIsShort = input.front() == 0;
  hmac_sha256_ctx mac;
  std::uint8_t pseudoRandomKey[SHA256_DIGEST_SIZE];
  // HMAC pads a key with zeros, so an empty key acts as HKDF's default salt of 32 zero bytes.
  hmac_sha256_set_key(&mac, 0, nullptr);
  hkdf_extract(&mac, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
               reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE,
               input.size(), input.data(), pseudoRandomKey);
  // The expand step is keyed with the extracted key, with empty info and 16 bytes of output.
  hmac_sha256_set_key(&mac, sizeof pseudoRandomKey, pseudoRandomKey);
  SecureBytes key(aesKeyBytes);
  hkdf_expand(&mac, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
              reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE, 0, nullptr,
              key.size(), key.data());
  wipeMemory(pseudoRandomKey, sizeof pseudoRandomKey);
  // The HMAC state holds pads derived from the extracted key.
  wipeMemory(&mac, sizeof mac);
  agreement.key = std::move(key);
  return agreement;
}

bool encryptSecret(const SecureBytes& key, std::span<const std::uint8_t> plaintext,
                   std::span<const std::uint8_t> iv, std::span<std::uint8_t> ciphertext) {
  if (key.size() != aesKeyBytes || iv.size() != aesBlockBytes ||
      ciphertext.size() != encryptedSize(plaintext.size())) {
    return false;
  }
  // Padding is 1 to 16 bytes, each holding its count. A 20-byte plaintext gives a 32-byte
  // ciphertext with twelve bytes of 12, and an empty one gives a block of sixteen 16s.
  const std::size_t padding = ciphertext.size() - plaintext.size();
  // An empty span's data() may be null, which memcpy must not get.
  if (!plaintext.empty()) std::memcpy(ciphertext.data(), plaintext.data(), plaintext.size());
  std::memset(ciphertext.data() + plaintext.size(), static_cast<int>(padding), padding);

  aes128_ctx cipher;
  aes128_set_encrypt_key(&cipher, key.data());
  std::uint8_t chain[aesBlockBytes];
  // cbc_encrypt advances the chain it is given, and iv is read-only, so a copy is used.
  std::memcpy(chain, iv.data(), aesBlockBytes);
  cbc_encrypt(&cipher, reinterpret_cast<nettle_cipher_func*>(aes128_encrypt), aesBlockBytes, chain,
              ciphertext.size(), ciphertext.data(), ciphertext.data());
  wipeMemory(&cipher, sizeof cipher);
  wipeMemory(chain, sizeof chain);
  return true;
}

std::optional<SecureBytes> decryptSecret(const SecureBytes& key, std::span<const std::uint8_t> iv,
                                         std::span<const std::uint8_t> ciphertext) {
  if (key.size() != aesKeyBytes || iv.size() != aesBlockBytes || ciphertext.empty() ||
      ciphertext.size() % aesBlockBytes != 0) {
    return std::nullopt;
  }
  SecureBytes plaintext(ciphertext.size());
  aes128_ctx cipher;
  aes128_set_decrypt_key(&cipher, key.data());
  std::uint8_t chain[aesBlockBytes];
  std::memcpy(chain, iv.data(), aesBlockBytes);
  cbc_decrypt(&cipher, reinterpret_cast<nettle_cipher_func*>(aes128_decrypt), aesBlockBytes, chain,
              ciphertext.size(), plaintext.data(), ciphertext.data());
  wipeMemory(&cipher, sizeof cipher);
  wipeMemory(chain, sizeof chain);

  const std::uint8_t padding = plaintext.back();
  // The ciphertext is at least one block, so back() exists and, with padding at most 16, the loop
  // start cannot underflow.
  if (padding == 0 || padding > aesBlockBytes) return std::nullopt;
  for (std::size_t i = plaintext.size() - padding; i < plaintext.size(); ++i) {
    if (plaintext[i] != padding) return std::nullopt;
  }
  // Only the padding is dropped; a plaintext that was all padding comes back empty.
  plaintext.resize(plaintext.size() - padding);
  return plaintext;
}

}  // namespace zorbel::secret_service
