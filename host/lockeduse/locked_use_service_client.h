#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/time.h"
#include "core/protocol/locked_use_service_reply.h"
#include "core/protocol/locked_use_service_request.h"
#include "platform/lockeduse/peer_requirement.h"
#include "platform/lockeduse/seq_packet_channel.h"
#include "platform/lockeduse/service_registration.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/task.h"

namespace hx {

// The host's one way to the locked-use service: one request per operation
// on a single connection to the service's socket, each answered by a reply
// body or an error text, each bounded by five seconds on the loop's clock.
// The connection is made on the first call that finds the service's unit
// enabled, only to a service that runs as root from its installed place,
// and is forgotten when the service hangs up. Lives on the loop.
class LockedUseServiceClient {
 public:
  static constexpr Seconds timeout = Seconds(5);
  static constexpr std::string_view notApprovedText = "Lock service not approved.";
  static constexpr std::string_view timedOutText = "Lock service timed out.";
  // The service cannot be reached, is not who it must be, or went away.
  static constexpr std::string_view unreachableText = "Couldn't communicate with a helper application.";

  struct Environment {
    lockeduse::ServiceRegistration* registration = nullptr;
    std::string unit;
    std::filesystem::path socketPath;
    // What the service must be; built for each new connection, and its
    // error is the call's.
    std::function<lockeduse::PeerRequirement()> serviceRequirement;
  };
  // The installed service: its systemd unit, its socket under /run/halvix,
  // and HelperSigning's requirement for it.
  static Environment installedEnvironment(lockeduse::ServiceRegistration& registration);

  LockedUseServiceClient(EventLoop& loop, Environment environment);
  ~LockedUseServiceClient();
  LockedUseServiceClient(const LockedUseServiceClient&) = delete;
  LockedUseServiceClient& operator=(const LockedUseServiceClient&) = delete;

  // Sends `request` and gives the service's reply. Throws
  // ConnectionFault::unavailable with notApprovedText, timedOutText,
  // unreachableText or the service's error text;
  // ConnectionFault::invalidMessage for a reply that does not read;
  // lockeduse::HelperSigningError; EncodeError.
  Task<LockedUseServiceReply> call(LockedUseServiceRequest request);

  bool connected() const { return channel_ != nullptr; }
  // Closes the connection at once, failing the calls that wait with
  // unreachableText; onInvalidated is not called. The next call connects
  // anew.
  void disconnect();

  // Called on the loop, once per connection, when the service hung up; the
  // next call connects anew.
  std::function<void()> onInvalidated;

 private:
  struct Calls;

  void connect();
  void received(ByteView record);
  void hungUp();

  EventLoop& loop_;
  Environment environment_;
  std::unique_ptr<lockeduse::SeqPacketChannel> channel_;
  std::shared_ptr<Calls> calls_;
  Lifetime lifetime_;
};

}  // namespace hx
