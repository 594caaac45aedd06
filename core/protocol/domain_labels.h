#pragma once

#include <array>
#include <string_view>

namespace hx::DomainLabels {

// Fixed ASCII texts that keep each signature, digest, key derivation and secret
// comparison apart from every other. Every device, host and the relay service
// must use the same values; changing one breaks compatibility with all peers.

// Device handshake: prefix of the challenge transcript a device signs.
inline constexpr std::string_view deviceAuthentication = "halvix-device-auth/1";
// Relay challenge: prefix of the nonce the relay asks the host to sign.
inline constexpr std::string_view relayChallenge = "halvix-relay-challenge/v1";
// Channel greeting: prefix of the signed hello of a sealed channel.
inline constexpr std::string_view channelHello = "halvix-channel-hello/v1.0";
// Key derivation info for each direction of a sealed channel.
inline constexpr std::string_view initiatorToResponder = "halvix-key/initiator>1";
inline constexpr std::string_view responderToInitiator = "halvix-key/responder>1";
// Digest of a pairing token that enrols a new device.
inline constexpr std::string_view enrolmentToken = "halvix-enrolment-token/1.0.0";
// Signed bytes of a locked-use unlock challenge.
inline constexpr std::string_view unlockChallenge = "halvix-lockeduse-unlock/v1.0";
// HMAC key used to compare pairing tokens in constant time.
inline constexpr std::string_view pairingTokenComparison = "halvix-pairing-token-comparison/v1.0.0";

namespace detail {
inline constexpr std::array all{deviceAuthentication, relayChallenge,        channelHello,
                                initiatorToResponder, responderToInitiator,  enrolmentToken,
                                unlockChallenge,      pairingTokenComparison};

constexpr bool allDistinct() {
  for (std::size_t i = 0; i < all.size(); ++i)
    for (std::size_t j = i + 1; j < all.size(); ++j)
      if (all[i] == all[j]) return false;
  return true;
}

constexpr bool allAscii() {
  for (auto label : all)
    for (char c : label)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
        return false;
  return true;
}
}  // namespace detail

static_assert(deviceAuthentication.size() == 20);
static_assert(relayChallenge.size() == 25);
static_assert(channelHello.size() == 25);
static_assert(initiatorToResponder.size() == 22);
static_assert(responderToInitiator.size() == 22);
static_assert(enrolmentToken.size() == 28);
static_assert(unlockChallenge.size() == 28);
static_assert(pairingTokenComparison.size() == 38);
static_assert(detail::allDistinct(), "every label must differ from the others");
static_assert(detail::allAscii(), "labels are printable ASCII");

}  // namespace hx::DomainLabels
