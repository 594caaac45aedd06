#include "core/trust/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <climits>
#include <string>

#include "core/base/random.h"
#include "core/trust/openssl_owned.h"

namespace hx::crypto {
namespace {

constexpr const char* curveName = "prime256v1";

// Every failure path drains the library's error queue so that a refused key
// here never shows up as a stale error in unrelated TLS code later.
[[noreturn]] void fail(const std::string& what) {
  ERR_clear_error();
  throw CryptoError(what);
}

using PkeyPtr = OpenSslOwned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = OpenSslOwned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtxPtr = OpenSslOwned<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherCtxPtr = OpenSslOwned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using BnPtr = OpenSslOwned<BIGNUM, BN_clear_free>;
using BnCtxPtr = OpenSslOwned<BN_CTX, BN_CTX_free>;
using GroupPtr = OpenSslOwned<EC_GROUP, EC_GROUP_free>;
using PointPtr = OpenSslOwned<EC_POINT, EC_POINT_free>;
using ParamBldPtr = OpenSslOwned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamsPtr = OpenSslOwned<OSSL_PARAM, OSSL_PARAM_free>;
using KdfCtxPtr = OpenSslOwned<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using Pkcs8Ptr = OpenSslOwned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

// The library wants a non-null pointer even for empty input.
const unsigned char* dataOf(ByteView bytes) {
  static const unsigned char empty = 0;
  return bytes.empty() ? &empty : bytes.data();
}

int intSize(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) fail("input too large");
  return static_cast<int>(size);
}

// Fetched once: an explicit fetch spares the per-call lookup of implicit fetching.
const EVP_MD* sha256Digest() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) fail("SHA-256 is unavailable");
  return md;
}

const EVP_CIPHER* aes256Gcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) fail("AES-256-GCM is unavailable");
  return cipher;
}

PkeyPtr pkeyFromParams(OSSL_PARAM_BLD* bld, int selection) {
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) <= 0) {
    ERR_clear_error();
    return nullptr;
  }
  return PkeyPtr(raw);
}

bool isP256(const EVP_PKEY* pkey) {
  char group[64] = {};
  std::size_t length = 0;
  return EVP_PKEY_is_a(pkey, "EC") &&
         EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                        &length) > 0 &&
         std::string_view(group, length) == curveName;
}

Bytes uncompressedPublicKey(const EVP_PKEY* pkey) {
  Bytes out(p256PublicKeySize);
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(),
                                      &length) <= 0 ||
      length != p256PublicKeySize || out[0] != 0x04) {
    fail("cannot read the P-256 public key");
  }
  return out;
}

}  // namespace

// --- Hashing and message authentication -------------------------------------

Bytes sha256(ByteView data) {
  Bytes out(sha256Size);
  unsigned int length = 0;
  if (EVP_Digest(dataOf(data), data.size(), out.data(), &length, sha256Digest(), nullptr) != 1) {
    fail("SHA-256 failed");
  }
  return out;
}

Bytes sha1(ByteView data) {
  Bytes out(sha1Size);
  unsigned int length = 0;
  if (EVP_Digest(dataOf(data), data.size(), out.data(), &length, EVP_sha1(), nullptr) != 1) fail("SHA-1 failed");
  return out;
}

Bytes hmacSha256(ByteView key, ByteView message) {
  Bytes out(hmacSha256Size);
  unsigned int length = 0;
  if (HMAC(sha256Digest(), dataOf(key), intSize(key.size()), dataOf(message), message.size(),
           out.data(), &length) == nullptr ||
      length != hmacSha256Size) {
    fail("HMAC-SHA256 failed");
  }
  return out;
}

bool hmacSha256Valid(ByteView code, ByteView key, ByteView message) {
  if (code.size() != hmacSha256Size) return false;
  Bytes expected = hmacSha256(key, message);
  return CRYPTO_memcmp(expected.data(), code.data(), hmacSha256Size) == 0;
}

Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t size) {
  if (size > hkdfSha256MaxSize) fail("HKDF-SHA256 output too long");
  if (size == 0) return {};
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) fail("HKDF is unavailable");
  KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) fail("HKDF context");

  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  *p++ = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(dataOf(inputKey)), inputKey.size());
  // Without a salt the library uses the RFC's zero salt of hash length.
  if (!salt.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                             const_cast<unsigned char*>(salt.data()), salt.size());
  }
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                           const_cast<unsigned char*>(dataOf(info)), info.size());
  *p = OSSL_PARAM_construct_end();

  Bytes out(size);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0) fail("HKDF-SHA256 failed");
  return out;
}

// --- Comparison and wiping ------------------------------------------------

bool constantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(dataOf(a), dataOf(b), a.size()) == 0;
}

void secureZero(std::span<std::uint8_t> secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

// --- P-256 public keys ----------------------------------------------------------

struct P256PublicKey::Impl {
  PkeyPtr pkey;
  Bytes x963;
};

P256PublicKey::P256PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

std::optional<P256PublicKey> P256PublicKey::parse(ByteView x963) {
  // Only the uncompressed form: the protocol fixes keys at 65 bytes, and the
  // library would otherwise also take compressed and hybrid encodings.
  if (x963.size() != p256PublicKeySize || x963[0] != 0x04) return std::nullopt;
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curveName, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, x963.data(),
                                        x963.size())) {
    ERR_clear_error();
    return std::nullopt;
  }
  // Importing decodes the point, which refuses coordinates off the curve.
  PkeyPtr pkey = pkeyFromParams(bld.get(), EVP_PKEY_PUBLIC_KEY);
  if (!pkey) return std::nullopt;
  auto impl = std::make_shared<Impl>();
  impl->pkey = std::move(pkey);
  impl->x963.assign(x963.begin(), x963.end());
  return P256PublicKey(std::move(impl));
}

const Bytes& P256PublicKey::x963() const { return impl_->x963; }

bool P256PublicKey::verify(ByteView message, ByteView derSignature) const {
  if (derSignature.empty()) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const bool ok =
      ctx &&
      EVP_DigestVerifyInit(ctx.get(), nullptr, sha256Digest(), nullptr, impl_->pkey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), derSignature.data(), derSignature.size(), dataOf(message),
                       message.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

bool ecdsaVerify(ByteView publicKey, ByteView message, ByteView derSignature) {
  auto key = P256PublicKey::parse(publicKey);
  return key && key->verify(message, derSignature);
}

// --- P-256 private keys -----------------------------------------------------------

struct P256PrivateKey::Impl {
  PkeyPtr pkey;
  Bytes publicKey;
};

P256PrivateKey::P256PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

namespace {

std::shared_ptr<P256PrivateKey::Impl> privateImpl(PkeyPtr pkey) {
  auto impl = std::make_shared<P256PrivateKey::Impl>();
  impl->publicKey = uncompressedPublicKey(pkey.get());
  impl->pkey = std::move(pkey);
  return impl;
}

}  // namespace

P256PrivateKey P256PrivateKey::generate() {
  PkeyPtr pkey(EVP_EC_gen("P-256"));
  if (!pkey) fail("P-256 key generation failed");
  return P256PrivateKey(privateImpl(std::move(pkey)));
}

P256PrivateKey P256PrivateKey::fromRaw(ByteView scalar) {
  if (scalar.size() != p256PrivateKeySize) fail("a P-256 private key is 32 bytes");
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnCtxPtr bnCtx(BN_CTX_new());
  BnPtr priv(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  if (!group || !bnCtx || !priv) fail("P-256 key import failed");
  if (BN_is_zero(priv.get()) || BN_cmp(priv.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    fail("the P-256 private key is out of range");
  }
  // The import wants both halves; the public one is the scalar times the generator.
  PointPtr point(EC_POINT_new(group.get()));
  Bytes publicKey(p256PublicKeySize);
  if (!point ||
      EC_POINT_mul(group.get(), point.get(), priv.get(), nullptr, nullptr, bnCtx.get()) != 1 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, publicKey.data(),
                         publicKey.size(), bnCtx.get()) != p256PublicKeySize) {
    fail("P-256 key import failed");
  }
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curveName, 0) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(),
                                        publicKey.size())) {
    fail("P-256 key import failed");
  }
  PkeyPtr pkey = pkeyFromParams(bld.get(), EVP_PKEY_KEYPAIR);
  if (!pkey) fail("P-256 key import failed");
  return P256PrivateKey(privateImpl(std::move(pkey)));
}

P256PrivateKey P256PrivateKey::fromPkcs8(ByteView der) {
  const unsigned char* cursor = der.data();
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
  if (!info || cursor != der.data() + der.size()) fail("not a PKCS#8 private key");
  PkeyPtr pkey(EVP_PKCS82PKEY(info.get()));
  if (!pkey || !isP256(pkey.get())) fail("not a P-256 private key");
  return P256PrivateKey(privateImpl(std::move(pkey)));
}

Bytes P256PrivateKey::rawRepresentation() const {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(impl_->pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    fail("cannot read the P-256 private key");
  }
  BnPtr priv(raw);
  Bytes out(p256PrivateKeySize);
  if (BN_bn2binpad(priv.get(), out.data(), static_cast<int>(out.size())) < 0) {
    fail("cannot read the P-256 private key");
  }
  return out;
}

Bytes P256PrivateKey::pkcs8() const {
  Pkcs8Ptr info(EVP_PKEY2PKCS8(impl_->pkey.get()));
  if (!info) fail("PKCS#8 export failed");
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (length <= 0) fail("PKCS#8 export failed");
  Bytes out(der, der + length);
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  return out;
}

const Bytes& P256PrivateKey::publicKey() const { return impl_->publicKey; }

Bytes P256PrivateKey::sign(ByteView message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  Bytes signature(80);  // a DER P-256 signature is at most 72 bytes
  std::size_t length = signature.size();
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, sha256Digest(), nullptr, impl_->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, dataOf(message), message.size()) != 1) {
    fail("ECDSA signing failed");
  }
  signature.resize(length);
  return signature;
}

Bytes P256PrivateKey::sharedSecret(const P256PublicKey& peer) const {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(impl_->pkey.get(), nullptr));
  Bytes secret(p256SharedSecretSize);
  std::size_t length = secret.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.impl_->pkey.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != p256SharedSecretSize) {
    fail("P-256 key agreement failed");
  }
  return secret;
}

Bytes P256PrivateKey::sharedSecret(ByteView peerPublicKey) const {
  auto peer = P256PublicKey::parse(peerPublicKey);
  if (!peer) fail("the peer's key is not a P-256 public key");
  return sharedSecret(*peer);
}

// --- AES-256-GCM ------------------------------------------------------------------

namespace {

void checkKeyAndNonce(ByteView key, ByteView nonce) {
  if (key.size() != aesKeySize) fail("AES-256-GCM takes a 32-byte key");
  if (nonce.size() != gcmNonceSize) fail("AES-256-GCM takes a 12-byte nonce");
}

// EVP_*Update takes an int length; longer input goes through in slices.
constexpr std::size_t slice = std::size_t{1} << 30;

CipherCtxPtr startGcm(ByteView key, ByteView nonce, ByteView aad, int encrypt) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex2(ctx.get(), aes256Gcm(), key.data(), nonce.data(), encrypt, nullptr) != 1) {
    fail("AES-256-GCM setup failed");
  }
  for (std::size_t at = 0; at < aad.size(); at += slice) {
    int unused = 0;
    const std::size_t n = std::min(slice, aad.size() - at);
    if (EVP_CipherUpdate(ctx.get(), nullptr, &unused, aad.data() + at, static_cast<int>(n)) != 1) {
      fail("AES-256-GCM failed");
    }
  }
  return ctx;
}

void cipherAll(EVP_CIPHER_CTX* ctx, ByteView in, std::uint8_t* out) {
  for (std::size_t at = 0; at < in.size(); at += slice) {
    int written = 0;
    const std::size_t n = std::min(slice, in.size() - at);
    if (EVP_CipherUpdate(ctx, out + at, &written, in.data() + at, static_cast<int>(n)) != 1) {
      fail("AES-256-GCM failed");
    }
  }
}

}  // namespace

Bytes aesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  checkKeyAndNonce(key, nonce);
  CipherCtxPtr ctx = startGcm(key, nonce, aad, 1);
  Bytes out(plaintext.size() + gcmTagSize);
  cipherAll(ctx.get(), plaintext, out.data());
  int unused = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + plaintext.size(), &unused) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, gcmTagSize,
                          out.data() + plaintext.size()) != 1) {
    fail("AES-256-GCM failed");
  }
  return out;
}

Bytes aesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  checkKeyAndNonce(key, nonce);
  if (sealed.size() < gcmTagSize) fail("AES-256-GCM input is shorter than its tag");
  const ByteView ciphertext = sealed.first(sealed.size() - gcmTagSize);
  const ByteView tag = sealed.last(gcmTagSize);
  CipherCtxPtr ctx = startGcm(key, nonce, aad, 0);
  Bytes out(ciphertext.size());
  cipherAll(ctx.get(), ciphertext, out.data());
  int unused = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, gcmTagSize,
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    fail("AES-256-GCM failed");
  }
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + out.size(), &unused) != 1) {
    ERR_clear_error();
    secureZero(out);
    throw AuthenticationFailure();
  }
  return out;
}

Bytes aesGcmSealCombined(ByteView key, ByteView plaintext, ByteView aad) {
  std::array<std::uint8_t, gcmNonceSize> nonce{};
  fillRandom(nonce);
  Bytes sealed = aesGcmSeal(key, nonce, plaintext, aad);
  Bytes out;
  out.reserve(nonce.size() + sealed.size());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

Bytes aesGcmOpenCombined(ByteView key, ByteView combined, ByteView aad) {
  if (combined.size() < gcmNonceSize + gcmTagSize) fail("sealed box shorter than nonce and tag");
  return aesGcmOpen(key, combined.first(gcmNonceSize), combined.subspan(gcmNonceSize), aad);
}

}  // namespace hx::crypto
