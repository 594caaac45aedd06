#pragma once

// Halvix's cryptographic primitives. This file pair is the only code that calls
// the crypto library; everything above it sees bytes and these few types.
//
// Sizes are fixed by the protocol and checked on every call: P-256 public keys
// are the 65-byte uncompressed X9.63 point (0x04 | X | Y), private keys the
// 32-byte big-endian scalar, ECDSA signatures DER over SHA-256 of the message,
// AES-GCM uses 256-bit keys, 12-byte nonces and 16-byte tags. Any other size is
// refused with CryptoError rather than quietly accepted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace hx::crypto {

inline constexpr std::size_t sha256Size = 32;
inline constexpr std::size_t sha1Size = 20;
inline constexpr std::size_t hmacSha256Size = 32;
inline constexpr std::size_t p256PublicKeySize = 65;
inline constexpr std::size_t p256PrivateKeySize = 32;
inline constexpr std::size_t p256SharedSecretSize = 32;
inline constexpr std::size_t aesKeySize = 32;
inline constexpr std::size_t gcmNonceSize = 12;
inline constexpr std::size_t gcmTagSize = 16;
// RFC 5869 caps the output at 255 blocks of the hash.
inline constexpr std::size_t hkdfSha256MaxSize = 255 * sha256Size;

// A malformed key, a size the layer refuses, or a failure inside the library.
class CryptoError : public Error {
 public:
  using Error::Error;
};

// AES-GCM found the ciphertext, nonce, tag or additional data altered.
class AuthenticationFailure : public CryptoError {
 public:
  AuthenticationFailure() : CryptoError("authentication failure") {}
};

// --- Hashing and message authentication -------------------------------------

Bytes sha256(ByteView data);
// SHA-1, only where a protocol fixes it (the WebSocket handshake's accept
// value); never for anything that must resist collisions.
Bytes sha1(ByteView data);

Bytes hmacSha256(ByteView key, ByteView message);
// Whether `code` is the full 32-byte HMAC-SHA256 of `message` under `key`,
// compared in constant time. A code of any other length is never valid.
bool hmacSha256Valid(ByteView code, ByteView key, ByteView message);

// HKDF-SHA256 (RFC 5869). Throws CryptoError when `size` exceeds
// hkdfSha256MaxSize. An empty salt means the hash-length zero salt.
Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t size);

// --- Comparison and wiping ---------------------------------------------------

// Equal length and equal content, in time that depends only on the length.
bool constantTimeEqual(ByteView a, ByteView b);

// Overwrites a secret in a way the compiler may not remove.
void secureZero(std::span<std::uint8_t> secret);

// --- P-256 --------------------------------------------------------------------

// A parsed P-256 public key. Parse once when one key checks many signatures.
class P256PublicKey {
 public:
  // Nothing unless the bytes are a 65-byte uncompressed point on P-256
  // (compressed and hybrid forms, the point at infinity and points off the
  // curve are all refused).
  static std::optional<P256PublicKey> parse(ByteView x963);

  const Bytes& x963() const;
  // ECDSA over SHA-256(message). False for any malformed signature (BER forms,
  // trailing bytes, r or s out of range) as for a wrong one; never throws.
  bool verify(ByteView message, ByteView derSignature) const;

  struct Impl;

 private:
  explicit P256PublicKey(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
  friend class P256PrivateKey;
};

inline bool isP256PublicKey(ByteView x963) { return P256PublicKey::parse(x963).has_value(); }

// Parses the key and checks the signature; false whenever either is malformed.
bool ecdsaVerify(ByteView publicKey, ByteView message, ByteView derSignature);

// A P-256 private key, usable for ECDSA signing and ECDH key agreement.
// Immutable; copies share the key.
class P256PrivateKey {
 public:
  static P256PrivateKey generate();
  // The 32-byte big-endian scalar; throws CryptoError for another length or a
  // scalar that is 0 or not below the group order.
  static P256PrivateKey fromRaw(ByteView scalar);
  // An unencrypted PKCS#8 DER private key of P-256, the form TLS stacks load.
  static P256PrivateKey fromPkcs8(ByteView der);

  // The 32-byte scalar, for sealed storage. The caller should wipe it after use.
  Bytes rawRepresentation() const;
  Bytes pkcs8() const;
  // The 65-byte X9.63 form of the public half.
  const Bytes& publicKey() const;

  // DER ECDSA signature over SHA-256(message); randomized per call.
  Bytes sign(ByteView message) const;
  // ECDH: the X coordinate of the shared point (32 bytes), the raw secret
  // that a KDF must stretch before use.
  Bytes sharedSecret(const P256PublicKey& peer) const;
  // Throws CryptoError when the peer's bytes are not a public key (see parse).
  Bytes sharedSecret(ByteView peerPublicKey) const;

  struct Impl;

 private:
  explicit P256PrivateKey(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

// --- AES-256-GCM --------------------------------------------------------------

// Ciphertext (as long as the plaintext) followed by the 16-byte tag. The caller
// owns nonce uniqueness: never seal twice under one key with one nonce.
Bytes aesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad = {});
// Opens ciphertext-then-tag. Throws AuthenticationFailure when anything was
// altered, CryptoError for a wrong key or nonce size or input under 16 bytes.
Bytes aesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad = {});

// The combined form nonce | ciphertext | tag, with a fresh random nonce.
Bytes aesGcmSealCombined(ByteView key, ByteView plaintext, ByteView aad = {});
// Throws CryptoError when shorter than nonce plus tag, AuthenticationFailure
// when altered.
Bytes aesGcmOpenCombined(ByteView key, ByteView combined, ByteView aad = {});

}  // namespace hx::crypto
