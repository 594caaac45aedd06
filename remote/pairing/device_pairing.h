#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/codec/url.h"
#include "core/protocol/https_exchange.h"
#include "common/relay/relay_credentials.h"
#include "common/relay/relay_transport.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"

namespace hx {

class ComputerGreeting;
struct RelayPairing;

// Pairs this device with a computer from what the person entered:
//  - a short code, bare or as "halvix://p/<code>", is looked up at the
//    official relay services, which hand out the computer's pairing link;
//  - any other text must be a pairing link ("halvix://v2/...") itself.
// The link is used only once it was read and checked. The device then makes a
// new signing key for this computer alone (the relay files a device under one
// computer, so a key shared by two would take the device from the first),
// signs in with the invitation's enrolment token and greets the computer
// proving the invitation's token. It is paired when that channel is ready;
// nothing is kept before (the caller stores the result).
//
// Refusals carry the texts of their faults (see ComputerGreeting for the
// connection's); what the person entered that is neither a code nor a link
// whose invitation reads is refused with kNotACodeOrLink. Lives on one loop.
class DevicePairing {
 public:
  // What the relay hears as this device's model when the machine names none.
  static constexpr const char* kUnknownModel = "Linux computer";
  // The refusal of an entry that is neither a code nor a link that reads.
  static constexpr const char* kNotACodeOrLink = "Enter the 8-digit code or the link the computer shows.";

  struct Parts {
    // Where short codes are looked up; outlives the pairing.
    net::HttpsExchange& lookups;
    // ShortPairing::officialServices of the "HXServiceURL" setting.
    std::vector<Url> officialServices;
    // For the relay connection; its localModel is the model the device record
    // announces.
    RelayTransport::Environment environment;
    // This device's name in its record, as the computer lists it.
    std::string deviceName;
  };

  struct Paired {
    // With the computer's key and the spent enrolment token and secret.
    RelayCredentials credentials;
    // The computer's name from its invitation.
    std::string computerName;
  };
  struct Refused {
    std::string text;
  };
  using Outcome = std::variant<Paired, Refused>;

  DevicePairing(EventLoop& loop, Parts parts);
  ~DevicePairing();
  DevicePairing(const DevicePairing&) = delete;
  DevicePairing& operator=(const DevicePairing&) = delete;

  // Starts pairing with what `text` names, ending any attempt still running
  // (its `done` never runs). `done` runs once, on the loop, after pair()
  // returned.
  void pair(const std::string& text, std::function<void(Outcome)> done);
  // Ends the running attempt; its `done` never runs.
  void cancel();
  bool busy() const { return static_cast<bool>(done_); }
  // The relay environment of this device's connections, with its model.
  const RelayTransport::Environment& environment() const { return parts_.environment; }

 private:
  // `entered`: the link is what the person typed, not a lookup's answer.
  void lookedUp(std::uint64_t attempt, std::string link, bool entered);
  void greet(const RelayPairing& pairing);
  void finish(Outcome outcome);

  EventLoop& loop_;
  Parts parts_;
  std::uint64_t attempt_ = 0;
  std::function<void(Outcome)> done_;
  std::unique_ptr<ComputerGreeting> greeting_;
  std::string computerName_;
  Lifetime lifetime_;
};

}  // namespace hx
