#pragma once

#include <functional>
#include <optional>

#include "core/codec/url.h"
#include "core/codec/uuid.h"
#include "core/protocol/session_statistics.h"

namespace hx {

// What the host model drives of the network status shown in the window.
class NetworkStatusModel {
 public:
  virtual ~NetworkStatusModel() = default;

  // Set by the model: a private network (Tailscale) became usable.
  std::function<void()> onTailscaleBecameActive;

  // The relay address, whether a desktop session runs, whether the window is
  // in front; starts or stops the model's own watching when they change.
  virtual void update(const std::optional<Url>& service, bool active, bool foreground) = 0;
  // The session is over: traffic cleared, inactive.
  virtual void sessionEnded() = 0;
  // A desktop session started, counted under `logicalSessionID`.
  virtual void sessionStarted(const Uuid& /*logicalSessionID*/, const std::optional<Url>& /*service*/) {}
  // The session's statistics, with the traffic of its signal channel.
  virtual void recordStatistics(const SessionStatistics& /*statistics*/,
                                const std::optional<TrafficCounter>& /*signaling*/) {}
};

}  // namespace hx
