#include "core/trust/secure_relay_channel.h"

#include <algorithm>
#include <limits>

#include "core/protocol/connection_fault.h"
#include "core/protocol/domain_labels.h"
#include "core/trust/identity_crypto.h"

namespace hx {
namespace {

constexpr std::uint64_t lastSequence = std::numeric_limits<std::uint64_t>::max();

// Four zero bytes, then the sequence number big-endian. Each direction has its
// own key, so both counting from 1 never reuses a nonce under one key.
std::array<std::uint8_t, crypto::gcmNonceSize> nonceFor(std::uint64_t sequence) {
  std::array<std::uint8_t, crypto::gcmNonceSize> nonce{};
  for (int i = 0; i < 8; ++i) {
    nonce[11 - i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  }
  return nonce;
}

void copyKey(const Bytes& from, std::array<std::uint8_t, crypto::aesKeySize>& to) {
  std::copy_n(from.begin(), to.size(), to.begin());
}

}  // namespace

SecureRelayChannel::SecureRelayChannel(const crypto::P256PrivateKey& key, std::string peer,
                                       std::string endpoint, std::string peerEndpoint,
                                       std::optional<std::string> pairingToken,
                                       const std::optional<ChannelHello>& respondingTo,
                                       WallTime now)
    : ephemeral_(crypto::P256PrivateKey::generate()) {
  ChannelHello& hello = localHello_;
  hello.version = ChannelHello::currentVersion;
  hello.session = respondingTo ? respondingTo->session : Uuid::random();
  hello.publicKey = key.publicKey();
  hello.sender = IdentityCrypto::fingerprint(hello.publicKey);
  hello.receiver = std::move(peer);
  hello.senderEndpoint = std::move(endpoint);
  hello.receiverEndpoint = std::move(peerEndpoint);
  hello.ephemeralKey = ephemeral_.publicKey();
  hello.timestamp = static_cast<std::int64_t>(now.unixSeconds());  // cut toward zero

  if (respondingTo) {
    const ChannelHello& theirs = *respondingTo;
    if (theirs.receiver != hello.sender || theirs.sender != hello.receiver ||
        theirs.receiverEndpoint != hello.senderEndpoint ||
        theirs.senderEndpoint != hello.receiverEndpoint || theirs.replyTo) {
      throw ConnectionFault::untrustedDevice();
    }
    hello.replyTo = crypto::sha256(theirs.transcript());
  }

  const Bytes transcript = hello.transcript();
  hello.signature = key.sign(transcript);
  if (pairingToken) {
    hello.pairingProof = crypto::hmacSha256(bytesOf(*pairingToken), transcript);
  }
  if (respondingTo) deriveKeys(*respondingTo, /*initiator=*/false);
}

SecureRelayChannel::~SecureRelayChannel() {
  if (keys_) {
    crypto::secureZero(keys_->send);
    crypto::secureZero(keys_->receive);
  }
}

void SecureRelayChannel::deriveKeys(const ChannelHello& peerHello, bool initiator) {
  Bytes secret = ephemeral_.sharedSecret(peerHello.ephemeralKey);
  const ChannelHello& first = initiator ? localHello_ : peerHello;
  const ChannelHello& second = initiator ? peerHello : localHello_;
  Bytes both = first.transcript();
  const Bytes secondTranscript = second.transcript();
  both.insert(both.end(), secondTranscript.begin(), secondTranscript.end());
  Bytes binding = crypto::sha256(both);

  Bytes a = crypto::hkdfSha256(secret, binding, bytesOf(DomainLabels::initiatorToResponder),
                               crypto::aesKeySize);
  Bytes b = crypto::hkdfSha256(secret, binding, bytesOf(DomainLabels::responderToInitiator),
                               crypto::aesKeySize);
  Keys& keys = keys_.emplace();
  copyKey(initiator ? a : b, keys.send);
  copyKey(initiator ? b : a, keys.receive);
  for (Bytes* s : {&secret, &a, &b}) crypto::secureZero(*s);
  binding_ = std::move(binding);
}

void SecureRelayChannel::accept(const ChannelHello& reply, const Bytes& expectedKey, WallTime now) {
  const ChannelHello& mine = localHello_;
  const bool fits = !ready() && reply.session == mine.session && reply.sender == mine.receiver &&
                    reply.receiver == mine.sender &&
                    reply.senderEndpoint == mine.receiverEndpoint &&
                    reply.receiverEndpoint == mine.senderEndpoint && reply.replyTo &&
                    *reply.replyTo == crypto::sha256(mine.transcript());
  if (!fits) throw ConnectionFault::untrustedDevice();
  reply.verify(expectedKey, std::nullopt, now);
  deriveKeys(reply, /*initiator=*/true);
}

RelayEnvelope SecureRelayChannel::seal(ByteView plaintext) {
  if (!keys_ || plaintext.size() > maxPlaintextBytes || sent_ == lastSequence) {
    throw ConnectionFault::oversizedMessage();
  }
  const std::uint64_t sequence = sent_ + 1;
  RelayEnvelope envelope("sealed");
  envelope.sequence = sequence;
  envelope.ciphertext = crypto::aesGcmSeal(keys_->send, nonceFor(sequence), plaintext, binding_);
  sent_ = sequence;
  return envelope;
}

Bytes SecureRelayChannel::open(const RelayEnvelope& envelope) {
  if (!keys_ || envelope.type != "sealed" || !envelope.sequence || received_ == lastSequence ||
      *envelope.sequence != received_ + 1 || !envelope.ciphertext ||
      envelope.ciphertext->size() < crypto::gcmTagSize ||
      envelope.ciphertext->size() > maxPlaintextBytes + crypto::gcmTagSize) {
    throw ConnectionFault::staleSession();
  }
  Bytes plaintext = crypto::aesGcmOpen(keys_->receive, nonceFor(*envelope.sequence),
                                       *envelope.ciphertext, binding_);
  received_ = *envelope.sequence;
  return plaintext;
}

}  // namespace hx
