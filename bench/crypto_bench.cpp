// The crypto layer beside the same operations called straight through the
// library's EVP interface in the same run; the ratio of each pair is the
// layer's overhead (key parsing, checks, owned buffers).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>

#include "core/trust/crypto.h"

namespace {

using hx::Bytes;
namespace crypto = hx::crypto;

constexpr std::size_t sealBytes = 48 * 1024;

const crypto::P256PrivateKey& signer() {
  static const auto key = crypto::P256PrivateKey::generate();
  return key;
}
const crypto::P256PrivateKey& peer() {
  static const auto key = crypto::P256PrivateKey::generate();
  return key;
}
const Bytes& message() {
  static const Bytes bytes(200, 0x61);  // about a greeting's transcript
  return bytes;
}

// The same keys as EVP objects, loaded once outside the timed loops.
EVP_PKEY* evpKey(const crypto::P256PrivateKey& key) {
  const Bytes der = key.pkcs8();
  const unsigned char* p = der.data();
  return d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
}
EVP_PKEY* evpSigner() {
  static EVP_PKEY* key = evpKey(signer());
  return key;
}
EVP_PKEY* evpPeer() {
  static EVP_PKEY* key = evpKey(peer());
  return key;
}

void BM_LayerSign(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(signer().sign(message()));
}
BENCHMARK(BM_LayerSign);

void BM_EvpSign(benchmark::State& state) {
  unsigned char sig[80];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, evpSigner());
    EVP_DigestSign(ctx, sig, &length, message().data(), message().size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_EvpSign);

// The layer parses the 65-byte key on every call, as the protocol code does.
void BM_LayerVerify(benchmark::State& state) {
  const Bytes sig = signer().sign(message());
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::ecdsaVerify(signer().publicKey(), message(), sig));
  }
}
BENCHMARK(BM_LayerVerify);

// A key parsed once, as a caller checking many signatures from one device would.
void BM_LayerVerifyParsedKey(benchmark::State& state) {
  const Bytes sig = signer().sign(message());
  const auto key = crypto::P256PublicKey::parse(signer().publicKey());
  for (auto _ : state) benchmark::DoNotOptimize(key->verify(message(), sig));
}
BENCHMARK(BM_LayerVerifyParsedKey);

void BM_EvpVerify(benchmark::State& state) {
  const Bytes sig = signer().sign(message());
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, evpSigner());
    benchmark::DoNotOptimize(
        EVP_DigestVerify(ctx, sig.data(), sig.size(), message().data(), message().size()));
    EVP_MD_CTX_free(ctx);
  }
}
BENCHMARK(BM_EvpVerify);

void BM_LayerEcdh(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(signer().sharedSecret(peer().publicKey()));
}
BENCHMARK(BM_LayerEcdh);

void BM_EvpEcdh(benchmark::State& state) {
  unsigned char secret[32];
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(evpSigner(), nullptr);
    std::size_t length = sizeof secret;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, evpPeer());
    EVP_PKEY_derive(ctx, secret, &length);
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(secret);
  }
}
BENCHMARK(BM_EvpEcdh);

void BM_LayerSealOpen48KiB(benchmark::State& state) {
  const Bytes key(32, 0x11), nonce(12, 0x22), aad(32, 0x33), plain(sealBytes, 0x44);
  for (auto _ : state) {
    Bytes sealed = crypto::aesGcmSeal(key, nonce, plain, aad);
    benchmark::DoNotOptimize(crypto::aesGcmOpen(key, nonce, sealed, aad));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sealBytes));
}
BENCHMARK(BM_LayerSealOpen48KiB);

void BM_EvpSealOpen48KiB(benchmark::State& state) {
  const Bytes key(32, 0x11), nonce(12, 0x22), aad(32, 0x33), plain(sealBytes, 0x44);
  Bytes sealed(sealBytes + 16), opened(sealBytes);
  for (auto _ : state) {
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(ctx, sealed.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, sealed.data() + sealBytes, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + sealBytes);
    EVP_CIPHER_CTX_free(ctx);

    ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(ctx, opened.data(), &n, sealed.data(), static_cast<int>(sealBytes));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + sealBytes);
    benchmark::DoNotOptimize(EVP_DecryptFinal_ex(ctx, opened.data() + sealBytes, &n));
    EVP_CIPHER_CTX_free(ctx);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sealBytes));
}
BENCHMARK(BM_EvpSealOpen48KiB);

}  // namespace
