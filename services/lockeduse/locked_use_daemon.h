#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "platform/lockeduse/peer_requirement.h"
#include "platform/lockeduse/seq_packet_channel.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"
#include "services/lockeduse/guard_endpoint.h"
#include "services/lockeduse/host_endpoint.h"
#include "services/lockeduse/plugin_endpoint.h"
#include "services/lockeduse/service_settings.h"
#include "services/lockeduse/service_state.h"

namespace hx {

// The service's three sockets on its loop: the host's, the privacy guard's
// and the unlock module's, each accepting only its own kind of peer, and one
// endpoint per accepted connection, all over the one state.
class LockedUseDaemon {
 public:
  // Listens at once; throws std::system_error, FileError or
  // lockeduse::UnsafeSocketFolder when a socket cannot be set up.
  LockedUseDaemon(EventLoop& loop, ServiceState& state, ServiceSettings settings);
  ~LockedUseDaemon();
  LockedUseDaemon(const LockedUseDaemon&) = delete;
  LockedUseDaemon& operator=(const LockedUseDaemon&) = delete;

 private:
  template <class Endpoint>
  struct Connection {
    std::unique_ptr<lockeduse::SeqPacketChannel> channel;
    Endpoint endpoint;
  };

  lockeduse::PeerRequirement hostOrGuard(std::string_view identifier) const;
  // The host's or the guard's program as the console user, or the
  // certification of this machine: this program run by root.
  lockeduse::PeerCredentials checkHostOrGuardPeer(lockeduse::SeqPacketChannel& channel,
                                                  std::string_view identifier) const;
  lockeduse::PeerCredentials checkPluginPeer(lockeduse::SeqPacketChannel& channel) const;
  void acceptHost(std::unique_ptr<lockeduse::SeqPacketChannel> channel, const lockeduse::PeerCredentials& peer);
  void acceptGuard(std::unique_ptr<lockeduse::SeqPacketChannel> channel, const lockeduse::PeerCredentials& peer);
  void acceptPlugin(std::unique_ptr<lockeduse::SeqPacketChannel> channel, const lockeduse::PeerCredentials& peer);
  template <class Endpoint>
  void serve(std::map<std::uint64_t, Connection<Endpoint>>& table, std::uint64_t id);

  EventLoop& loop_;
  ServiceState& state_;
  ServiceSettings settings_;
  std::uint64_t nextID_ = 1;
  std::map<std::uint64_t, Connection<HostEndpoint>> hosts_;
  std::map<std::uint64_t, Connection<GuardEndpoint>> guards_;
  std::map<std::uint64_t, Connection<PluginEndpoint>> plugins_;
  std::unique_ptr<lockeduse::SeqPacketListener> hostListener_;
  std::unique_ptr<lockeduse::SeqPacketListener> guardListener_;
  std::unique_ptr<lockeduse::SeqPacketListener> pluginListener_;
  Lifetime lifetime_;
};

}  // namespace hx
