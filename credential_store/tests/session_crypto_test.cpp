// The encrypted session's cryptography, no keyring: the Diffie-Hellman
// exchange and key derivation against known answers, the values a peer may
// send, and AES-128-CBC with its padding.

#include "secret_service/session_crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace zorbel::secret_service {
namespace {

SecureBytes bytesOfLength(std::size_t length) {
  SecureBytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return bytes;
}

SecureBytes fromHex(std::string_view hex) {
  const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  SecureBytes bytes(hex.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
  }
  return bytes;
}

// Known answers, computed once apart from the code under test by
// crypto_vectors.py next to this file: the exchange with Python's integers,
// the key with its hmac and hashlib modules, AES-128-CBC with PKCS#7 padding
// by `openssl enc -aes-128-cbc -K KEY -iv IV`. The exponents are SHA-256 of
// fixed labels; each special one is the first label whose value has the
// property named.
namespace known {
// The 1024-bit MODP group of RFC 2409 (Second Oakley Group), p and its edges.
constexpr std::string_view prime =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";
constexpr std::string_view primeMinusOne =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFE";
constexpr std::string_view primeMinusTwo =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFD";

// An exchange between a client and a service.
constexpr std::string_view clientExponent =
    "46A0CDE2B0DD3DC88BCDDAEBA06D734F7E87B8A9B427E0F7C24F886CA31B2169";
constexpr std::string_view clientPublic =
    "C1A3330B62304BB60243828C073AB808B568914B811D7670631A4BBAA1C61B1D"
    "651228E925C0079CD62667CD49AE89F1A217E17780C2C9D823E6946280013E4C"
    "9468845D48B4B5F28E791B1457213224C9D46BC0EFBEAE3732E079F953EC09C0"
    "A0E0BCF16091F1BD1F011892E5F1215F928DE1369E307CE740FF145846CD0E24";
constexpr std::string_view serviceExponent =
    "CC3DE9825450D55D19626F96786D1510DDD5050FB86C60606326ADAC211B991C";
constexpr std::string_view servicePublic =
    "BA261BFECE28AD0757BE8713317876BA0581BF72F98C0024E2D7DA2C28D0664C"
    "B194B133A95FB7561AD76B605C03F0D16966E936FCEA1FD803B8E3BBF4CEB0A3"
    "847F6C081EED900AB9FEFA3FAB59AA906A9135C8A61A4A0B8666956CC396491C"
    "F71E56664A51845AD20B6F35DF9D0D3AC3FA86CCAFE36CBB84B8935EE169CCB9";
// HKDF-SHA256 (no salt, empty info) of the shared value 61566B67...7274A864.
constexpr std::string_view sessionKey = "77DD211860F2171164677FCB1EEEE220";

// A service whose shared value with the client is 009B75A2...55C454C2.
constexpr std::string_view shortServiceExponent =
    "BB85DF973F792E92073089F8178EDCEADBFF8FC5E1678FCA562C83685384A755";
// The key of the value padded to 128 bytes, and of it with its zero stripped.
constexpr std::string_view shortSessionKey = "72026CDA75077DF1B9ACD6A11980823C";
constexpr std::string_view shortSessionKeyStripped = "E7DD69058631DC0A1CB7575E466C6345";

// Exponents whose public value starts with 0x00, and with 0xFF.
constexpr std::string_view leadingZeroExponent =
    "41E9C345DD15D7F06269BCE8FD96F6A42A249E6C88E4930D7C50523B106BDD42";
constexpr std::string_view leadingZeroPublic =
    "00BC02B5134E9FBCDED7FD9661CAFFF754B93B9261B565B64D64DF80F767B554"
    "C8D592F371F5D9C16EFF40700C40F88F5D7A63433A8B2E612BF040460CA8E416"
    "96CF057A88868CA20383D231216C7644AF0F29225A55B12DC9FB0DC63B593525"
    "9B53E99935B8A6807056FEE487BA2609A6BA8193E75B4F8C1178282AF68E1AC2";
constexpr std::string_view leadingFfExponent =
    "FF9D9A8AF21CD36765ACE2DD0371DA825CCC6D21124F082A9300E2DD4D1CEAE4";

// The client's keys with the peer values 2 and p - 2.
constexpr std::string_view keyWithTwo = "15F344ADD91C0F36B5B06EB5B3FE9078";
constexpr std::string_view keyWithPrimeMinusTwo = "64D188AE0AFA767A84147E55143055CF";

// AES under the key bytesOfLength(16) and this IV.
constexpr std::string_view aesIv = "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF";
// The ciphertext of bytesOfLength(5), whose decryption with the key's first
// bit flipped ends in 0x83: not a valid padding.
constexpr std::string_view ciphertextOfFive = "57BEA8246F46A97504076100F5F9CF24";
}  // namespace known

DhKeyPair keyPair(std::string_view exponentHex) {
  std::optional<DhKeyPair> pair = DhKeyPair::fromPrivateExponent(fromHex(exponentHex));
  if (!pair) {
    ADD_FAILURE() << "no key pair for the exponent " << exponentHex;
    std::abort();
  }
  return std::move(*pair);
}

TEST(SessionCrypto, TheExchangeGivesTheKnownValuesAndKey) {
  const DhKeyPair client = keyPair(known::clientExponent);
  const DhKeyPair service = keyPair(known::serviceExponent);
  EXPECT_EQ(client.publicKey(), fromHex(known::clientPublic));
  EXPECT_EQ(service.publicKey(), fromHex(known::servicePublic));
  const KeyAgreement clientSide = client.agree(fromHex(known::servicePublic));
  EXPECT_EQ(clientSide.key, fromHex(known::sessionKey));
  EXPECT_FALSE(clientSide.sharedValueIsShort);
  EXPECT_EQ(service.deriveSessionKey(fromHex(known::clientPublic)), fromHex(known::sessionKey));
}

TEST(SessionCrypto, FixedExponentsKeepTheRulesOfDrawnOnes) {
  // A public value below 2^1016 still takes all 128 bytes.
  EXPECT_EQ(keyPair(known::leadingZeroExponent).publicKey(), fromHex(known::leadingZeroPublic));
  EXPECT_FALSE(DhKeyPair::fromPrivateExponent(fromHex(known::leadingFfExponent)))
      << "its public value starts with 0xFF";
  EXPECT_FALSE(DhKeyPair::fromPrivateExponent(SecureBytes(dhPrivateExponentBytes, 0)));
  SecureBytes shorter = fromHex(known::clientExponent);
  shorter.pop_back();
  EXPECT_FALSE(DhKeyPair::fromPrivateExponent(shorter));
  const SecureBytes longer = fromHex("00" + std::string(known::clientExponent));
  EXPECT_FALSE(DhKeyPair::fromPrivateExponent(longer));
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

TEST(SessionCrypto, ASharedValueWithALeadingZeroByteIsFlagged) {
  const DhKeyPair client = keyPair(known::clientExponent);
  const DhKeyPair service = keyPair(known::shortServiceExponent);
  const KeyAgreement clientSide = client.agree(service.publicKey());
  const KeyAgreement serviceSide = service.agree(client.publicKey());
  EXPECT_TRUE(clientSide.sharedValueIsShort);
  EXPECT_TRUE(serviceSide.sharedValueIsShort) << "both sides see the same shared value";
  ASSERT_TRUE(clientSide.key && serviceSide.key);
  EXPECT_EQ(*clientSide.key, *serviceSide.key) << "the key is the padded value's";
  EXPECT_EQ(*clientSide.key, fromHex(known::shortSessionKey)) << "the key is the padded value's";
  EXPECT_NE(*clientSide.key, fromHex(known::shortSessionKeyStripped));

  const DhKeyPair other = keyPair(known::serviceExponent);
  EXPECT_FALSE(client.agree(other.publicKey()).sharedValueIsShort);
  EXPECT_FALSE(other.agree(client.publicKey()).sharedValueIsShort);
}

// Services send their value as 127 to 129 bytes: without a leading zero
// byte, or with one more.
TEST(SessionCrypto, PeerValuesAreReadAsUnsignedNumbersOfAnyLength) {
  const DhKeyPair client = keyPair(known::clientExponent);
  const DhKeyPair service = keyPair(known::leadingZeroExponent);
  ASSERT_EQ(service.publicKey().front(), 0);
  const std::optional<SecureBytes> expected = client.deriveSessionKey(service.publicKey());
  ASSERT_TRUE(expected);
  const SecureBytes& full = service.publicKey();
  SecureBytes longer(1, 0);
  longer.insert(longer.end(), full.begin(), full.end());
  const SecureBytes shorter(full.begin() + 1, full.end());
  EXPECT_EQ(client.deriveSessionKey(longer), expected);
  EXPECT_EQ(client.deriveSessionKey(shorter), expected);
  EXPECT_EQ(service.deriveSessionKey(client.publicKey()), expected);
}

TEST(SessionCrypto, EveryKeyPairIsFresh) {
  EXPECT_NE(DhKeyPair::generate()->publicKey(), DhKeyPair::generate()->publicKey());
}

SecureBytes withLeadingZero(const SecureBytes& value) {
  SecureBytes longer(1, 0);
  longer.insert(longer.end(), value.begin(), value.end());
  return longer;
}

// A peer's value must lie in 2..p-2: 0, 1 and p - 1 would give a shared
// value anybody knows, and p or more is no member of the group.
TEST(SessionCrypto, RefusesPeerValuesOutsideTheGroup) {
  const DhKeyPair client = keyPair(known::clientExponent);
  const SecureBytes prime = fromHex(known::prime);
  const SecureBytes primeMinusOne = fromHex(known::primeMinusOne);
  const SecureBytes primeMinusTwo = fromHex(known::primeMinusTwo);
  // p ends in 81 and eight bytes FF, so p + 1 ends in 82 and eight zeros.
  SecureBytes primePlusOne = prime;
  ASSERT_EQ(primePlusOne[dhPrimeBytes - 9], 0x81);
  primePlusOne[dhPrimeBytes - 9] = 0x82;
  std::fill(primePlusOne.end() - 8, primePlusOne.end(), 0);
  SecureBytes oneIn128Bytes(dhPrimeBytes, 0);
  oneIn128Bytes.back() = 1;
  struct Case {
    const char* name;
    SecureBytes peer;
    std::optional<SecureBytes> key;
  };
  const Case cases[] = {
      {"no bytes", SecureBytes{}, std::nullopt},
      {"0", SecureBytes{0}, std::nullopt},
      {"0, 128 bytes", SecureBytes(dhPrimeBytes, 0), std::nullopt},
      {"1", SecureBytes{1}, std::nullopt},
      {"1, 128 bytes", oneIn128Bytes, std::nullopt},
      {"2", SecureBytes{2}, fromHex(known::keyWithTwo)},
      {"2, two bytes", SecureBytes{0, 2}, fromHex(known::keyWithTwo)},
      {"p - 2", primeMinusTwo, fromHex(known::keyWithPrimeMinusTwo)},
      {"p - 2, 129 bytes", withLeadingZero(primeMinusTwo), fromHex(known::keyWithPrimeMinusTwo)},
      {"p - 1", primeMinusOne, std::nullopt},
      {"p - 1, 129 bytes", withLeadingZero(primeMinusOne), std::nullopt},
      {"p", prime, std::nullopt},
      {"p, 129 bytes", withLeadingZero(prime), std::nullopt},
      {"p + 1", primePlusOne, std::nullopt},
      {"2^1024 - 1", SecureBytes(dhPrimeBytes, 0xFF), std::nullopt},
      {"2^1032 - 1", SecureBytes(dhPrimeBytes + 1, 0xFF), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client.deriveSessionKey(c.peer), c.key) << c.name;
  }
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

// Each length's ciphertext under a fixed key and IV, as openssl gives it:
// its last three blocks at most, which in CBC hang on every byte before.
TEST(SessionCrypto, SecretsRoundTripThroughAesCbcWithPadding) {
  const SecureBytes key = bytesOfLength(aesKeyBytes);
  const SecureBytes iv = fromHex(known::aesIv);
  struct Case {
    std::size_t length;
    std::string_view ciphertextTail;
  };
  const Case cases[] = {
      {0, "EEC39B11676B7B768A7678492352A605"},
      {1, "A903087971D59396BFBFEE86C339F7BA"},
      {15, "FD54CD55963E08342611BEFF965F3E8D"},
      {16, "8FE48E399920D673481E8E10013A0EDA3EA901D1B37DDE02E4C3F533AE5B1F53"},
      {17, "8FE48E399920D673481E8E10013A0EDAC423088A905B83496794C564487308B8"},
      {31, "8FE48E399920D673481E8E10013A0EDA55C8EB681F7C1DA56B0BB4A736E0ED24"},
      {32,
       "8FE48E399920D673481E8E10013A0EDA757938D1F20162EE0DFC7DA010ADB371"
       "A060C8279F9D0DED2C8CD12DCCBA33A1"},
      {1000,
       "40841AB188A5154F12ABD0D86676416D7929615C8A245BA080238AF092C7B047"
       "8E8D428765D9E7EFAAF71043F8064B9D"},
      {65537,
       "9563FCA994668CB24334EDF5F49ADDDB06EFFBE4DD0E7014FC9A8032061240E8"
       "77950774D538FC6DC674CB13BC0D5E60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const SecureBytes secret = bytesOfLength(c.length);
    SecureBytes ciphertext(encryptedSize(c.length));
    ASSERT_EQ(ciphertext.size(), (c.length / aesBlockBytes + 1) * aesBlockBytes);
    ASSERT_TRUE(encryptSecret(key, secret, iv, ciphertext));
    const SecureBytes tail = fromHex(c.ciphertextTail);
    ASSERT_LE(tail.size(), ciphertext.size());
    EXPECT_EQ(SecureBytes(ciphertext.end() - static_cast<long>(tail.size()), ciphertext.end()), tail);
    EXPECT_EQ(decryptSecret(key, iv, ciphertext), secret);
    // With a fresh random IV, as every secret is sent.
    const Encrypted encrypted = encrypt(key, secret);
    EXPECT_EQ(encrypted.ciphertext.size(), ciphertext.size());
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
  Encrypted encryptedValue;
  encryptedValue.iv = fromHex(known::aesIv);
  encryptedValue.ciphertext.resize(aesBlockBytes);
  ASSERT_TRUE(encryptSecret(key, bytesOfLength(5), encryptedValue.iv, encryptedValue.ciphertext));
  ASSERT_EQ(encryptedValue.ciphertext, fromHex(known::ciphertextOfFive));
  const Encrypted* encrypted = &encryptedValue;
  EXPECT_FALSE(decryptSecret(key, SecureBytes(8), encrypted->ciphertext));
  EXPECT_FALSE(decryptSecret(key, encrypted->iv, SecureBytes{}));
  EXPECT_FALSE(decryptSecret(key, encrypted->iv, SecureBytes(17)));
  SecureBytes otherKey = key;
  otherKey[0] ^= 1;
  // The wrong key's plaintext ends in 0x83 (see known::ciphertextOfFive).
  EXPECT_NE(decryptSecret(otherKey, encrypted->iv, encrypted->ciphertext), bytesOfLength(5));
  EXPECT_EQ(decryptSecret(otherKey, encrypted->iv, encrypted->ciphertext), std::nullopt);
}

}  // namespace
}  // namespace zorbel::secret_service
