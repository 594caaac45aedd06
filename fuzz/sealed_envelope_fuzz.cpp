// Sealed envelopes handed to an open channel: anything that is not the
// genuine next envelope must be refused without touching the channel.
#include <memory>

#include "core/protocol/connection_fault.h"
#include "core/trust/identity_crypto.h"
#include "core/trust/secure_relay_channel.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr hx::WallTime testNow = hx::WallTime::fromUnixSeconds(1'750'000'000);

hx::SecureRelayChannel& receiver() {
  static const auto phoneKey = hx::crypto::P256PrivateKey::generate();
  static const auto hostKey = hx::crypto::P256PrivateKey::generate();
  static hx::SecureRelayChannel phone(phoneKey,
                                      hx::IdentityCrypto::fingerprint(hostKey.publicKey()), "chat",
                                      "desktop", std::nullopt, std::nullopt, testNow);
  static hx::SecureRelayChannel host(hostKey, hx::IdentityCrypto::fingerprint(phoneKey.publicKey()),
                                     "desktop", "chat", std::nullopt, phone.localHello(), testNow);
  static const bool accepted =
      (phone.accept(host.localHello(), hostKey.publicKey(), testNow), true);
  (void)accepted;
  return host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hx::SecureRelayChannel& host = receiver();
  // The raw bytes as the ciphertext of the next envelope.
  hx::RelayEnvelope raw("sealed");
  raw.sequence = host.received() + 1;
  raw.ciphertext = hx::Bytes(data, data + size);
  // The bytes as a whole envelope in JSON.
  std::optional<hx::RelayEnvelope> decoded;
  if (const auto json = hx::fuzz::parsed(hx::fuzz::text(data, size))) {
    decoded = hx::fuzz::roundTrip<hx::RelayEnvelope>(*json);
  }
  for (const hx::RelayEnvelope* envelope : {&raw, decoded ? &*decoded : nullptr}) {
    if (!envelope) continue;
    const auto before = host.received();
    try {
      host.open(*envelope);
      std::abort();  // nobody can forge a tag
    } catch (const hx::ConnectionFault&) {
    } catch (const hx::crypto::CryptoError&) {
    }
    if (host.received() != before) std::abort();
  }
  return 0;
}
