#include "remote/pairing/device_pairing.h"

#include "core/codec/codec_error.h"
#include "core/protocol/connection_fault.h"
#include "core/trust/crypto.h"
#include "core/trust/relay_pairing.h"
#include "core/trust/short_pairing.h"
#include "platform/runtime/log.h"
#include "remote/pairing/computer_greeting.h"

namespace hx {
namespace {

// Never the text itself: it is a secret (a code or a link holds the token).
const Logger pairingLog("pairing");

// The refusal of a link that did not read: the fault's own text, or the JSON
// decoder's for a body that is not an invitation.
DevicePairing::Refused refusalOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ConnectionFault& fault) {
    pairingLog.info(std::string("pairing refused: ") + fault.what());
    return {fault.what()};
  } catch (const DecodeError& error) {
    // The decoder's text may quote the invitation: it is shown, not logged.
    pairingLog.info("pairing refused: the link holds no invitation");
    return {error.what()};
  }
}

DevicePairing::Refused notACodeOrLink() {
  pairingLog.info("pairing refused: the entry is neither a code nor a link");
  return {DevicePairing::kNotACodeOrLink};
}

}  // namespace

DevicePairing::DevicePairing(EventLoop& loop, Parts parts) : loop_(loop), parts_(std::move(parts)) {
  if (!parts_.environment.localModel) parts_.environment.localModel = kUnknownModel;
}

DevicePairing::~DevicePairing() = default;

void DevicePairing::pair(const std::string& text, std::function<void(Outcome)> done) {
  cancel();
  const std::uint64_t attempt = attempt_;
  done_ = std::move(done);
  if (const auto code = ShortPairing::code(text)) {
    pairingLog.info("looking up a short code");
    ShortPairing::resolve(*code, parts_.officialServices, parts_.lookups, loop_.wallNow(),
                          lifetime_.guard([this, attempt](ShortPairing::Resolution resolution) {
                            if (attempt != attempt_) return;
                            if (auto* link = std::get_if<std::string>(&resolution)) return lookedUp(attempt, *link, false);
                            if (auto* fault = std::get_if<ConnectionFault>(&resolution)) {
                              return finish(refusalOf(std::make_exception_ptr(*fault)));
                            }
                            finish(refusalOf(std::make_exception_ptr(std::get<DecodeError>(resolution))));
                          }));
    return;
  }
  lookedUp(attempt, text, true);
}

void DevicePairing::lookedUp(std::uint64_t attempt, std::string link, bool entered) {
  if (attempt != attempt_) return;
  try {
    greet(RelayPairing::decode(link, loop_.wallNow()));
  } catch (const ConnectionFault& fault) {
    // An entry that is no invitation at all says what is expected; an
    // expired or newer one keeps its own reason.
    if (entered && fault.kind() == ConnectionFault::Kind::invalidMessage) return finish(notACodeOrLink());
    finish(refusalOf(std::current_exception()));
  } catch (const DecodeError&) {
    if (entered) return finish(notACodeOrLink());
    finish(refusalOf(std::current_exception()));
  }
}

void DevicePairing::greet(const RelayPairing& pairing) {
  const auto key = crypto::P256PrivateKey::generate();
  RelayCredentials credentials{
      .service = pairing.service,
      .device = RelayDevice::make(parts_.deviceName, key.publicKey(), pairing.host.id),
      .privateKey = key.rawRepresentation(),
      .hostPublicKey = pairing.host.publicKey,
      .enrollment = RelayPairing::enrollmentToken(pairing.token),
      .pairingSecret = pairing.token,
  };
  computerName_ = pairing.host.name;
  pairingLog.info("pairing with computer " + pairing.host.id);
  greeting_ = std::make_unique<ComputerGreeting>(
      loop_, std::move(credentials), parts_.environment,
      lifetime_.guard([this, attempt = attempt_](ComputerGreeting::Outcome outcome) {
        if (attempt != attempt_) return;
        if (auto* ready = std::get_if<ComputerGreeting::Ready>(&outcome)) {
          return finish(Paired{std::move(ready->credentials), computerName_});
        }
        finish(Refused{std::get<ComputerGreeting::Refused>(outcome).text});
      }));
}

void DevicePairing::cancel() {
  ++attempt_;
  done_ = nullptr;
  greeting_.reset();
}

void DevicePairing::finish(Outcome outcome) {
  auto done = std::move(done_);
  cancel();
  if (!done) return;
  // An answer that came at once still reaches the caller after pair().
  loop_.post(lifetime_.guard([done = std::move(done), outcome = std::move(outcome)]() mutable {
    done(std::move(outcome));
  }));
}

}  // namespace hx
