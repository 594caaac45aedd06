#include "core/trust/identity_crypto.h"

#include "core/codec/hex.h"
#include "core/protocol/domain_labels.h"

namespace hx::IdentityCrypto {
namespace {

constexpr std::size_t challengeNonceBytes = 32;
constexpr std::size_t maxDeviceNameBytes = 128;

}  // namespace

std::string fingerprint(ByteView bytes) { return lowerHex(crypto::sha256(bytes)); }

bool verify(const Authentication& authentication, const Challenge& challenge,
            std::string_view fingerprintText) noexcept {
  try {
    const DeviceIdentity& device = authentication.device;
    if (challenge.version != 1) return false;
    if (challenge.nonce.size() != challengeNonceBytes) return false;
    if (device.id != fingerprint(device.publicKey)) return false;
    if (device.name.size() > maxDeviceNameBytes) return false;
    const auto key = crypto::P256PublicKey::parse(device.publicKey);
    if (!key) return false;
    return key->verify(challenge.transcript(fingerprintText, device.id), authentication.signature);
  } catch (...) {
    // Allocation failure is the only thing left that can throw; it is a refusal too.
    return false;
  }
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  const auto key = bytesOf(DomainLabels::pairingTokenComparison);
  const Bytes code = crypto::hmacSha256(key, bytesOf(a));
  return crypto::hmacSha256Valid(code, key, bytesOf(b));
}

}  // namespace hx::IdentityCrypto
