// The sealed relay channel and the chat data-channel framing, each beside the
// floor it cannot beat, in the same run: sealing and opening 48 KiB envelopes
// beside raw AES-256-GCM of the same bytes through the crypto layer, and
// splitting and reassembling a 16 MiB chat message beside one plain copy.

#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "core/base/random.h"
#include "core/protocol/chat_channel_assembler.h"
#include "core/protocol/chat_channel_wire.h"
#include "core/trust/identity_crypto.h"
#include "core/trust/secure_relay_channel.h"

namespace {

using hx::Bytes;
using hx::randomBytes;
namespace crypto = hx::crypto;

constexpr std::size_t envelopeBytes = 48 * 1024;
constexpr std::size_t chatMessageBytes = 16 * 1024 * 1024;

Bytes filled(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
  return bytes;
}

// Both ends of one open channel.
struct ChannelPair {
  crypto::P256PrivateKey phoneKey = crypto::P256PrivateKey::generate();
  crypto::P256PrivateKey hostKey = crypto::P256PrivateKey::generate();
  hx::WallTime now = hx::WallTime::now();
  hx::SecureRelayChannel phone{phoneKey,     hx::IdentityCrypto::fingerprint(hostKey.publicKey()),
                               "chat",       "desktop",
                               std::nullopt, std::nullopt,
                               now};
  hx::SecureRelayChannel host{hostKey,      hx::IdentityCrypto::fingerprint(phoneKey.publicKey()),
                              "desktop",    "chat",
                              std::nullopt, phone.localHello(),
                              now};
  ChannelPair() { phone.accept(host.localHello(), hostKey.publicKey(), now); }
};

void BM_ChannelSealOpen48KiB(benchmark::State& state) {
  ChannelPair pair;
  const Bytes plaintext = filled(envelopeBytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pair.phone.open(pair.host.seal(plaintext)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * envelopeBytes));
}
BENCHMARK(BM_ChannelSealOpen48KiB);

void BM_RawAesGcmSealOpen48KiB(benchmark::State& state) {
  const Bytes key = hx::randomBytes(crypto::aesKeySize);
  const Bytes nonce(crypto::gcmNonceSize, 0);
  const Bytes aad = hx::randomBytes(32);
  const Bytes plaintext = filled(envelopeBytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crypto::aesGcmOpen(key, nonce, crypto::aesGcmSeal(key, nonce, plaintext, aad), aad));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * envelopeBytes));
}
BENCHMARK(BM_RawAesGcmSealOpen48KiB);

void BM_ChatSplitReassemble16MiB(benchmark::State& state) {
  const Bytes message = filled(chatMessageBytes);
  const hx::Uuid id = hx::Uuid::random();
  for (auto _ : state) {
    hx::ChatChannelAssembler assembler;
    std::optional<Bytes> whole;
    for (Bytes& frame : hx::ChatChannelWire::encodeFrames(message, id)) {
      whole = assembler.ingest(std::move(frame));
    }
    benchmark::DoNotOptimize(whole);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chatMessageBytes));
}
BENCHMARK(BM_ChatSplitReassemble16MiB)->Unit(benchmark::kMillisecond);

void BM_PlainCopy16MiB(benchmark::State& state) {
  const Bytes message = filled(chatMessageBytes);
  for (auto _ : state) {
    Bytes copy(message.size());
    std::memcpy(copy.data(), message.data(), message.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chatMessageBytes));
}
BENCHMARK(BM_PlainCopy16MiB)->Unit(benchmark::kMillisecond);

}  // namespace
