#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/time.h"
#include "core/trust/channel_hello.h"
#include "core/trust/crypto.h"
#include "core/trust/relay_envelope.h"

namespace hx {

// One end of an end-to-end sealed channel through the relay. Built from this
// end's long-term signing key; the initiator sends its greeting and accepts the
// reply, the responder is built from the initiator's (already verified)
// greeting and is ready at once. Both derive a key per direction from an
// ephemeral ECDH, salted with a digest of both greetings; every message is
// AES-256-GCM with a strictly consecutive sequence number as nonce.
//
// Not thread-safe: the owning relay session serialises every call.
class SecureRelayChannel {
 public:
  // Largest plaintext one sealed envelope carries.
  static constexpr std::size_t maxPlaintextBytes = 65536;

  // `peer` is the other end's device identifier; `respondingTo` absent makes
  // this end the initiator. `now` stamps the greeting. Throws
  // ConnectionFault::untrustedDevice when the answered greeting is not
  // addressed to this end and endpoint by `peer`, or is itself a reply, and
  // crypto::CryptoError when its ephemeral key does not parse.
  SecureRelayChannel(const crypto::P256PrivateKey& key, std::string peer, std::string endpoint,
                     std::string peerEndpoint, std::optional<std::string> pairingToken,
                     const std::optional<ChannelHello>& respondingTo, WallTime now);
  ~SecureRelayChannel();
  SecureRelayChannel(const SecureRelayChannel&) = delete;
  SecureRelayChannel& operator=(const SecureRelayChannel&) = delete;

  // This end's greeting: route it as "hello" (initiator) or "helloReply".
  const ChannelHello& localHello() const { return localHello_; }
  bool ready() const { return keys_.has_value(); }
  // The digest of both greetings: HKDF salt and the additional data of every
  // message. Empty until ready.
  const Bytes& binding() const { return binding_; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t received() const { return received_; }

  // Initiator only: takes the responder's greeting and the signing key trusted
  // for the responder. Throws ConnectionFault::untrustedDevice, always on a
  // channel that is already ready; a failure changes nothing.
  void accept(const ChannelHello& reply, const Bytes& expectedKey, WallTime now);

  // Throws ConnectionFault::oversizedMessage when not ready, the plaintext is
  // over maxPlaintextBytes, or the sequence numbers are used up.
  RelayEnvelope seal(ByteView plaintext);
  // Accepts only the next sequence number. Throws ConnectionFault::staleSession
  // for anything out of order or malformed, crypto::AuthenticationFailure when
  // the content was altered; either way the channel is unchanged.
  Bytes open(const RelayEnvelope& envelope);

 private:
  struct Keys {
    std::array<std::uint8_t, crypto::aesKeySize> send;
    std::array<std::uint8_t, crypto::aesKeySize> receive;
  };

  void deriveKeys(const ChannelHello& peerHello, bool initiator);

  ChannelHello localHello_;
  crypto::P256PrivateKey ephemeral_;
  std::optional<Keys> keys_;
  Bytes binding_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
};

}  // namespace hx
