#!/usr/bin/env python3
"""Prints the known answers of session_crypto_test.cpp.

They are computed here, apart from the code under test: the exchange with
Python's own integers (pow), the key with hmac/hashlib, and AES-128-CBC with
PKCS#7 padding by the `openssl enc` command. Run it from anywhere:

    python3 credential_store/tests/crypto_vectors.py

and paste what it prints into the test when a vector has to change.
"""

import hashlib
import hmac
import subprocess

# RFC 2409, section 6.2: the Second Oakley Group, generator 2.
PRIME = int(
    "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1"
    "29024E08 8A67CC74 020BBEA6 3B139B22 514A0879 8E3404DD"
    "EF9519B3 CD3A431B 302B0A6D F25F1437 4FE1356D 6D51C245"
    "E485B576 625E7EC6 F44C42E9 A637ED6B 0BFF5CB6 F406B7ED"
    "EE386BFB 5A899FA5 AE9F2411 7C4B1FE6 49286651 ECE65381"
    "FFFFFFFF FFFFFFFF".replace(" ", ""),
    16,
)


def floor_pi_times_power_of_two(bits):
    """[2^bits * pi], by Machin's formula in integers with 64 guard bits."""
    one = 1 << (bits + 64)

    def arctan_inverse(x):
        total, term, n, sign = 0, one // x, 1, 1
        while term:
            total += sign * (term // n)
            term //= x * x
            n += 2
            sign = -sign
        return total

    return (4 * (4 * arctan_inverse(5) - arctan_inverse(239))) >> 64


# The same prime from the RFC's formula: 2^1024 - 2^960 - 1 + 2^64 * ([2^894 pi] + 129093).
assert PRIME == 2**1024 - 2**960 - 1 + 2**64 * (floor_pi_times_power_of_two(894) + 129093)
PRIME_BYTES = 128


def big_endian(value, width=PRIME_BYTES):
    return value.to_bytes(width, "big")


def exponent(label):
    """A fixed 32-byte private exponent, named by a label."""
    return hashlib.sha256(b"zorbel session crypto test " + label.encode()).digest()


def public_value(exponent_bytes):
    return pow(2, int.from_bytes(exponent_bytes, "big"), PRIME)


def session_key(shared, strip_zeros=False):
    """HKDF-SHA256, no salt (HashLen zero bytes), empty info, 16 bytes, over
    the shared value as 128 big-endian bytes (or with its leading zero bytes
    stripped, as kwalletd hashes it)."""
    data = big_endian(shared)
    if strip_zeros:
        data = data.lstrip(b"\0")
    pseudo_random_key = hmac.new(b"\0" * 32, data, hashlib.sha256).digest()
    return hmac.new(pseudo_random_key, b"\x01", hashlib.sha256).digest()[:16]


def bytes_of_length(length):
    """The test's bytesOfLength: byte i is i * 37 + 11."""
    return bytes((i * 37 + 11) % 256 for i in range(length))


def openssl(arguments, data):
    return subprocess.run(["openssl", "enc"] + arguments, input=data, check=True,
                          stdout=subprocess.PIPE).stdout


def show(name, data):
    text = data.hex().upper()
    lines = [text[i:i + 64] for i in range(0, len(text), 64)] or [""]
    print(f'{name} = "' + '"\n    "'.join(lines) + '"')


def first_label(prefix, condition):
    for n in range(100000):
        if condition(exponent(f"{prefix} {n}")):
            return f"{prefix} {n}"
    raise SystemExit(f"no exponent for {prefix}")


def main():
    print("== the exchange")
    ours = exponent("client")
    theirs = exponent("service")
    our_public = public_value(ours)
    their_public = public_value(theirs)
    shared = pow(their_public, int.from_bytes(ours, "big"), PRIME)
    assert shared == pow(our_public, int.from_bytes(theirs, "big"), PRIME)
    assert big_endian(our_public)[0] not in (0x00, 0xFF) and big_endian(shared)[0] != 0
    show("clientExponent", ours)
    show("clientPublic", big_endian(our_public))
    show("serviceExponent", theirs)
    show("servicePublic", big_endian(their_public))
    show("sharedValue", big_endian(shared))
    show("sessionKey", session_key(shared))

    print("== a service whose shared value with the client has a leading zero byte")
    label = first_label("short", lambda e: big_endian(
        pow(public_value(e), int.from_bytes(ours, "big"), PRIME))[0] == 0)
    short_exponent = exponent(label)
    short_shared = pow(public_value(short_exponent), int.from_bytes(ours, "big"), PRIME)
    print("label:", label)
    show("shortServiceExponent", short_exponent)
    show("shortSharedValue", big_endian(short_shared))
    show("shortSessionKey", session_key(short_shared))
    show("shortSessionKeyStripped", session_key(short_shared, strip_zeros=True))

    print("== exponents whose public value starts with 0x00 and with 0xFF")
    label = first_label("zero", lambda e: big_endian(public_value(e))[0] == 0x00)
    print("label:", label)
    show("leadingZeroExponent", exponent(label))
    show("leadingZeroPublic", big_endian(public_value(exponent(label))))
    label = first_label("ff", lambda e: big_endian(public_value(e))[0] == 0xFF)
    print("label:", label)
    show("leadingFfExponent", exponent(label))

    print("== the group's edges, with the client's exponent")
    show("primeMinusTwo", big_endian(PRIME - 2))
    show("primeMinusOne", big_endian(PRIME - 1))
    show("prime", big_endian(PRIME))
    for name, peer in (("keyWithTwo", 2), ("keyWithPrimeMinusTwo", PRIME - 2)):
        show(name, session_key(pow(peer, int.from_bytes(ours, "big"), PRIME)))

    print("== AES-128-CBC, PKCS#7, by openssl enc")
    key = bytes_of_length(16)
    iv = bytes(range(0xF0, 0x100))
    show("aesKey", key)
    show("aesIv", iv)
    arguments = ["-aes-128-cbc", "-K", key.hex(), "-iv", iv.hex()]
    for length in (0, 1, 15, 16, 17, 31, 32, 1000, 65537):
        ciphertext = openssl(arguments, bytes_of_length(length))
        assert len(ciphertext) == length + 16 - length % 16
        assert openssl(arguments + ["-d"], ciphertext) == bytes_of_length(length)
        # The last three blocks at most: in CBC they hang on every byte before.
        show(f"ciphertext tail, length {length} (of {len(ciphertext)})", ciphertext[-48:])

    print("== the ciphertext of bytesOfLength(5), decrypted with the key's first bit flipped")
    ciphertext = openssl(arguments, bytes_of_length(5))
    show("ciphertextOfFive", ciphertext)
    other_key = bytes([key[0] ^ 1]) + key[1:]
    raw = openssl(["-aes-128-cbc", "-d", "-nopad", "-K", other_key.hex(), "-iv", iv.hex()], ciphertext)
    show("rawDecryption", raw)
    pad = raw[-1]
    valid = 1 <= pad <= 16 and raw[-pad:] == bytes([pad]) * pad
    print("padding:", f"valid, plaintext {raw[:-pad].hex().upper()}" if valid else "invalid")


if __name__ == "__main__":
    main()
