#include "secret_service/session_crypto.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zorbel::secret_service {
namespace {

SecureBytes bytesOfLength(std::size_t length) {
  SecureBytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return bytes;
}

TEST(SessionCrypto, BothSidesOfTheExchangeDeriveTheSameKey) {
  for (int round = 0; round < 20; ++round) {
    std::optional<DhKeyPair> client = DhKeyPair::generate();
    std::optional<DhKeyPair> service = DhKeyPair::generate();
    ASSERT_TRUE(client && service);
    std::optional<SecureBytes> clientKey = client->deriveSessionKey(service->publicKey());
    std::optional<SecureBytes> serviceKey = service->deriveSessionKey(client->publicKey());
    ASSERT_TRUE(clientKey && serviceKey);
    EXPECT_EQ(clientKey->size(), aesKeyBytes);
    EXPECT_EQ(*clientKey, *serviceKey);
  }
}

// kwalletd takes only a 128-byte client value, and misreads one that starts
// with 0xFF. Each of these faults strikes about one pair in 256.
TEST(SessionCrypto, PublicValuesAreAlwaysFullLengthAndNeverStartWithFF) {
  for (int pair = 0; pair < 3000; ++pair) {
    const std::optional<DhKeyPair> client = DhKeyPair::generate();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->publicKey().size(), dhPrimeBytes) << "pair " << pair;
    ASSERT_NE(client->publicKey().front(), 0xFF) << "pair " << pair;
  }
}

// Pairs whose exchange meets the condition, drawn until one does.
std::pair<DhKeyPair, DhKeyPair> pairsWhere(bool (*condition)(const DhKeyPair&, const DhKeyPair&)) {
  for (int draw = 0; draw < 20'000; ++draw) {
    std::optional<DhKeyPair> client = DhKeyPair::generate();
    std::optional<DhKeyPair> service = DhKeyPair::generate();
    if (client && service && condition(*client, *service)) return {std::move(*client), std::move(*service)};
  }
  ADD_FAILURE() << "no pair met the condition";
  std::abort();
}

TEST(SessionCrypto, ASharedValueWithALeadingZeroByteIsFlagged) {
  const auto [client, service] = pairsWhere(
      [](const DhKeyPair& a, const DhKeyPair& b) { return a.agree(b.publicKey()).sharedValueIsShort; });
  const KeyAgreement clientSide = client.agree(service.publicKey());
  const KeyAgreement serviceSide = service.agree(client.publicKey());
  EXPECT_TRUE(serviceSide.sharedValueIsShort) << "both sides see the same shared value";
  ASSERT_TRUE(clientSide.key && serviceSide.key);
  EXPECT_EQ(*clientSide.key, *serviceSide.key) << "the key is the padded value's";

  const auto [other, peer] = pairsWhere(
      [](const DhKeyPair& a, const DhKeyPair& b) { return !a.agree(b.publicKey()).sharedValueIsShort; });
  EXPECT_FALSE(peer.agree(other.publicKey()).sharedValueIsShort);
}

// Services send their value as 127 to 129 bytes: without a leading zero
// byte, or with one more.
TEST(SessionCrypto, PeerValuesAreReadAsUnsignedNumbersOfAnyLength) {
  const auto [client, service] =
      pairsWhere([](const DhKeyPair&, const DhKeyPair& b) { return b.publicKey().front() == 0; });
  const std::optional<SecureBytes> expected = client.deriveSessionKey(service.publicKey());
  ASSERT_TRUE(expected);
  const SecureBytes& full = service.publicKey();
  SecureBytes longer(1, 0);
  longer.insert(longer.end(), full.begin(), full.end());
  const SecureBytes shorter(full.begin() + 1, full.end());
  EXPECT_EQ(client.deriveSessionKey(longer), expected);
  EXPECT_EQ(client.deriveSessionKey(shorter), expected);
}

TEST(SessionCrypto, EveryKeyPairIsFresh) {
  EXPECT_NE(DhKeyPair::generate()->publicKey(), DhKeyPair::generate()->publicKey());
}

TEST(SessionCrypto, RefusesPeerValuesOutsideTheGroup) {
  const std::optional<DhKeyPair> client = DhKeyPair::generate();
  SecureBytes primeMinusOne(dhPrimeBytes, 0xFF);
  SecureBytes prime(dhPrimeBytes, 0xFF);
  // p - 1 and p differ from 2^1024 - 1 only in their low bytes.
  const std::uint8_t primeTail[] = {0x53, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::copy(std::begin(primeTail), std::end(primeTail), prime.end() - 10);
  primeMinusOne = prime;
  primeMinusOne.back() = 0xFE;
  for (const SecureBytes& peer : {SecureBytes{}, SecureBytes{0}, SecureBytes{1}, primeMinusOne, prime,
                                  SecureBytes(dhPrimeBytes + 1, 0xFF)}) {
    EXPECT_FALSE(client->deriveSessionKey(peer).has_value()) << peer.size();
  }
  EXPECT_TRUE(client->deriveSessionKey(SecureBytes{2}).has_value());
}

struct Encrypted {
  SecureBytes iv = SecureBytes(aesBlockBytes);
  SecureBytes ciphertext;
};

Encrypted encrypt(const SecureBytes& key, const SecureBytes& secret) {
  Encrypted out;
  out.ciphertext.resize(encryptedSize(secret.size()));
  EXPECT_TRUE(fillRandom(out.iv));
  EXPECT_TRUE(encryptSecret(key, secret, out.iv, out.ciphertext));
  return out;
}

TEST(SessionCrypto, SecretsRoundTripThroughAesCbcWithPadding) {
  const SecureBytes key = bytesOfLength(aesKeyBytes);
  for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 1000u, 65537u}) {
    SCOPED_TRACE(length);
    const SecureBytes secret = bytesOfLength(length);
    const Encrypted encrypted = encrypt(key, secret);
    EXPECT_EQ(encrypted.ciphertext.size(), (length / aesBlockBytes + 1) * aesBlockBytes);
    if (length > 0) {
      EXPECT_NE(
          SecureBytes(encrypted.ciphertext.begin(), encrypted.ciphertext.begin() + static_cast<long>(length)),
          secret);
    }
    EXPECT_EQ(decryptSecret(key, encrypted.iv, encrypted.ciphertext), secret);
  }
}

TEST(SessionCrypto, RefusesWrongSizes) {
  const SecureBytes key = bytesOfLength(aesKeyBytes);
  SecureBytes iv(aesBlockBytes), ciphertext(16);
  EXPECT_FALSE(encryptSecret(key, bytesOfLength(16), iv, ciphertext))
      << "16 bytes need a whole block of padding";
  EXPECT_FALSE(encryptSecret(bytesOfLength(8), bytesOfLength(3), iv, ciphertext));
}

TEST(SessionCrypto, EachSecretHasItsOwnIv) {
  const SecureBytes key = bytesOfLength(aesKeyBytes);
  const SecureBytes secret = bytesOfLength(20);
  const Encrypted first = encrypt(key, secret);
  const Encrypted second = encrypt(key, secret);
  EXPECT_NE(first.iv, second.iv);
  EXPECT_NE(first.ciphertext, second.ciphertext);
}

TEST(SessionCrypto, RefusesBadIvLengthAndPadding) {
  const SecureBytes key = bytesOfLength(aesKeyBytes);
  const Encrypted encryptedValue = encrypt(key, bytesOfLength(5));
  const Encrypted* encrypted = &encryptedValue;
  EXPECT_FALSE(decryptSecret(key, SecureBytes(8), encrypted->ciphertext));
  EXPECT_FALSE(decryptSecret(key, encrypted->iv, SecureBytes{}));
  EXPECT_FALSE(decryptSecret(key, encrypted->iv, SecureBytes(17)));
  SecureBytes otherKey = key;
  otherKey[0] ^= 1;
  // A wrong key yields random padding; a valid-looking pad is rare but
  // possible, so only the plaintext is checked to differ.
  EXPECT_NE(decryptSecret(otherKey, encrypted->iv, encrypted->ciphertext), bytesOfLength(5));
}

}  // namespace
}  // namespace zorbel::secret_service
