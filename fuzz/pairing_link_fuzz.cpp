// Pairing links and short codes as a user pastes or scans them.
#include "core/codec/codec_error.h"
#include "core/protocol/connection_fault.h"
#include "core/trust/relay_pairing.h"
#include "core/trust/short_pairing.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = hx::fuzz::text(data, size);
  try {
    const hx::RelayPairing pairing = hx::RelayPairing::decode(text, hx::WallTime{});
    // A link we accepted must survive being written out and read again.
    if (hx::RelayPairing::decode(pairing.encoded(), hx::WallTime{}) != pairing) std::abort();
  } catch (const hx::ConnectionFault&) {  // framing or validation refused the link
  } catch (const hx::DecodeError&) {       // the body is not an invitation
  }
  if (const auto code = hx::ShortPairing::code(text)) {
    if (code->size() != hx::ShortPairing::codeLength) std::abort();
    const auto link = hx::ShortPairing::link(*code);
    if (!link || hx::ShortPairing::code(*link) != code) std::abort();
  }
  return 0;
}
