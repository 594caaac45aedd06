// Feeds arbitrary bytes to the decoders of the handshake, greeting and signal
// records (a signal message holds the session request and the locked-use
// messages) and checks that whatever decodes encodes and decodes again to the
// same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/codec/json_codec.h"
#include "core/protocol/display_configuration.h"
#include "core/protocol/handshake.h"
#include "core/protocol/host_capabilities.h"
#include "core/protocol/signal_message.h"

namespace {

template <class T>
void roundTrip(const hx::Json& json) {
  T value;
  try {
    value = hx::fromJson<T>(json);
  } catch (const hx::DecodeError&) {
    return;
  }
  if (hx::decodeJson<T>(hx::encodeJson(value)) != value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hx::Json json;
  try {
    json = hx::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const hx::DecodeError&) {
    return 0;
  }
  roundTrip<hx::DeviceIdentity>(json);
  roundTrip<hx::Challenge>(json);
  roundTrip<hx::Authentication>(json);
  roundTrip<hx::HostCapabilities>(json);
  roundTrip<hx::DisplayConfiguration>(json);
  roundTrip<hx::SignalMessage>(json);
  return 0;
}
