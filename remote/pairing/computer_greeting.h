#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "core/base/time.h"
#include "common/relay/relay_credentials.h"
#include "common/relay/relay_session.h"
#include "common/relay/relay_transport.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"

namespace hx {

// Opens this device's sealed channel to a computer: signs in to the relay on
// the "desktop" endpoint with `credentials` and greets the computer's
// "desktop" endpoint, proving the pairing secret when the credentials carry
// one (a first pairing) and only the device's key otherwise. Reports once,
// when the channel is ready or why it is not:
//  - the relay refusing the credentials for good: "Pair again.";
//  - a failed greeting: the session's own text;
//  - no ready channel within 20 s: "Can't connect. Try again.".
// The connection ends when the greeting reports or the object goes.
//
// Lives on one loop; `done` runs there, never after the object went and
// never before the constructor returned.
class ComputerGreeting {
 public:
  static constexpr Seconds kReadyLimit{20};
  static constexpr const char* kCannotConnect = "Can't connect. Try again.";

  struct Ready {
    // As the relay accepted them: the enrolment token is spent.
    RelayCredentials credentials;
  };
  struct Refused {
    std::string text;
  };
  using Outcome = std::variant<Ready, Refused>;

  ComputerGreeting(EventLoop& loop, RelayCredentials credentials, RelayTransport::Environment environment,
                   std::function<void(Outcome)> done);
  ~ComputerGreeting();
  ComputerGreeting(const ComputerGreeting&) = delete;
  ComputerGreeting& operator=(const ComputerGreeting&) = delete;

 private:
  void finish(Outcome outcome);

  EventLoop& loop_;
  std::string hostID_;
  std::function<void(Outcome)> done_;
  std::shared_ptr<RelayTransport> transport_;
  std::shared_ptr<RelaySession> session_;
  Timer limit_;
  Lifetime lifetime_;
};

}  // namespace hx
