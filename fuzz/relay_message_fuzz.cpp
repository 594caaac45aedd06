// Frames from the relay service: relay messages, the envelopes they route and
// the greetings inside them, including the greeting's verification.
#include "core/protocol/connection_fault.h"
#include "core/trust/crypto.h"
#include "core/trust/relay_envelope.h"
#include "core/trust/relay_message.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto json = hx::fuzz::parsed(hx::fuzz::text(data, size));
  if (!json) return 0;
  hx::fuzz::roundTrip<hx::RelayMessage>(*json);
  if (const auto envelope = hx::fuzz::roundTrip<hx::RelayEnvelope>(*json); envelope && envelope->hello) {
    try {
      envelope->hello->verify(std::nullopt, std::string("token"),
                             hx::WallTime::fromUnixSeconds(1'750'000'000.0));
    } catch (const hx::ConnectionFault&) {
    }
  }
  if (const auto hello = hx::fuzz::roundTrip<hx::ChannelHello>(*json)) {
    try {
      hello->verify(hello->publicKey, std::nullopt,
                    hx::WallTime::fromUnixSeconds(static_cast<double>(hello->timestamp)));
    } catch (const hx::ConnectionFault&) {
    }
  }
  return 0;
}
