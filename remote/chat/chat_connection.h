#pragma once

// The connection to one computer's chat host, in three layers built in this
// order and torn down in reverse: a relay transport on the endpoint "chat", a
// sealed relay session to the computer's "desktop" endpoint that carries only
// the chat channel's signalling, and a chat peer channel that this end
// offers, over which every chat packet travels as JSON. Keeps itself usable
// without the user: the link's supervision and its keep-alive, the reconnect
// back-off after a closed channel, the watchdog of a channel that does not
// open, and the checks on a return to the foreground.
//
// Owns the session, the channel and their tasks; the texts it shows and
// whether it is ready are the client's published properties, handed in.
// What it reports (the channel open, a packet, a link reset) and what it
// needs of the chat on screen go through `Link`. Lives on the client's loop;
// its callbacks and tasks act only while the owner set with setOwner() still
// exists and theirs are still the current session and channel.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/relay/relay_credentials.h"
#include "common/relay/relay_transport.h"
#include "core/base/time.h"
#include "core/chat/chat_packet.h"
#include "core/media/tailscale_status.h"
#include "core/protocol/computer_wording.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/peer_connection.h"
#include "remote/chat/published.h"

namespace hx {

class ChatPeerChannel;
class RelaySession;
struct ChatChannelSignal;
struct RelayMessage;

class ChatConnection {
 public:
  // The texts the connection shows.
  static constexpr const char* kConnecting = "Connecting…";
  static constexpr const char* kConnected = "Connected";
  static constexpr const char* kReconnecting = "Reconnecting…";
  static constexpr const char* kMacOffline = ComputerWording::offline.data();
  static constexpr const char* kRetrying = "Retrying…";
  static constexpr const char* kSlowConnection = "Slow connection";

  // The names on the relay: this end's endpoint and the computer's.
  static constexpr const char* kLocalEndpoint = "chat";
  static constexpr const char* kPeerEndpoint = "desktop";

  // Supervision of a live link: how often it wakes, and how long an open
  // channel may stay silent (the silence must exceed it); the longer values
  // while the host streams turns live.
  static constexpr Seconds kSupervisionInterval{10};
  static constexpr Seconds kLiveStreamSupervisionInterval{15};
  static constexpr Seconds kSilenceLimit{20};
  static constexpr Seconds kLiveStreamSilenceLimit{35};
  // A new channel that is not open by then is given up.
  static constexpr Seconds kHandshakeWatchdog{7};
  // The waits before reconnecting after a closed channel, by attempt since
  // the last open; the last one repeats.
  static constexpr std::array<Seconds, 5> kReconnectDelays{Seconds(0.3), Seconds(0.8), Seconds(1.5),
                                                           Seconds(3.0), Seconds(6.0)};
  // The foreground checks: the relay probe and the wait for a packet on the
  // quick path, the probe and the handshake check on the rebuild path.
  static constexpr Seconds kQuickProbeTimeout{1.5};
  static constexpr Seconds kQuickResponseWait{1.5};
  static constexpr Seconds kRebuildProbeTimeout{1.2};
  static constexpr Seconds kHandshakeCheckDelay{2};

  // The client's published properties the connection changes or reads.
  struct Shown {
    Published<std::string>& status;
    Published<std::optional<std::string>>& notice;
    // True only while the chat channel is open.
    Published<bool>& ready;
    Published<bool>& tailscaleRecommended;
    // The host streams turns live: the supervision's longer values.
    const Published<bool>& liveStream;
  };

  struct Link {
    // The channel to `hostID` opened; `ready` is already true.
    std::function<void(const std::string& hostID)> opened;
    // A packet from the computer.
    std::function<void(const ChatPacket&)> receive;
    // The relay connection went: what waited for the computer's answer goes.
    std::function<void()> reset;
    // The supervision found the channel live: the chat on screen is asked
    // for anew.
    std::function<void()> refresh;
    // A return to the foreground found the channel live.
    std::function<void()> resumed;
  };

  struct Parts {
    RelayTransport::Environment environment;
    std::shared_ptr<webrtc::PeerConnectionFactory> factory;
    std::function<TailscaleStatus()> tailscaleStatus;
  };

  ChatConnection(EventLoop& loop, Shown shown, Parts parts, Link link);
  // Closes the channel and stops the transport without reporting anything.
  ~ChatConnection();
  ChatConnection(const ChatConnection&) = delete;
  ChatConnection& operator=(const ChatConnection&) = delete;

  // Whatever keeps the connection alive: callbacks and tasks hold it weakly
  // and do nothing once it is gone. Set before the first start().
  void setOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  // Whether a connection runs, signed in to the computer the credentials
  // name with the same relay, device record, key and computer key (the
  // tokens of a first sign-in play no part).
  bool runsFor(const RelayCredentials& credentials) const;
  // Signs in with the credentials, which carry the computer's key, and
  // supervises the link.
  void start(const RelayCredentials& credentials);
  // Ends the connection: the channel closes first (its closed handling runs
  // once), then what it scheduled is cancelled and the transport stopped.
  void stop();
  // Ends the link's supervision only.
  void stopSupervision();
  bool hasSession() const { return session_ != nullptr; }
  // The computer of the running session.
  std::optional<std::string> peerID() const;

  // Sends the packet over the open channel; false without one or when it
  // cannot be encoded.
  bool send(const ChatPacket& packet) const;
  // Sends text already in the wire's form over the open channel; false
  // without one.
  bool sendText(std::string_view text) const;
  // A packet came: the channel is alive.
  void heard(MonotonicTime at) { lastResponse_ = at; }
  MonotonicTime lastResponse() const { return lastResponse_; }

  // The application moving between foreground and background: reconnects
  // are held back while suspended; entering the foreground gives whether it
  // was suspended.
  void enterBackground();
  void suspend();
  bool enterForeground();
  // Before a background refresh: nothing held back, the back-off from its start.
  void prepareRefresh();
  // Checks the live channel (a relay probe and a response check) or, with
  // `force` or without one, rebuilds it.
  void resume(bool force);

  // For tests and the road test: what runs now.
  const std::shared_ptr<RelaySession>& session() const { return session_; }
  const std::shared_ptr<ChatPeerChannel>& channel() const { return channel_; }
  int reconnectAttempt() const { return reconnectAttempt_; }
  bool reconnectPending() const { return reconnectTask_.has_value(); }
  bool watchdogPending() const { return handshakeTask_.has_value(); }
  bool probePending() const { return probeTask_.has_value(); }
  std::optional<MonotonicTime> suspendedAt() const { return suspendedAt_; }

 private:
  void wireSession(const std::shared_ptr<RelaySession>& session, const std::string& hostID);
  void startChannel(const std::shared_ptr<RelaySession>& session, const std::string& hostID);
  // Closes the current channel (its closed handling runs inside) and clears it.
  void closeChannel(bool signalPeer, std::optional<std::string> reason);
  void onRelayEvent(const std::shared_ptr<RelaySession>& session, const RelayMessage& message);
  void onSessionClosed(const std::shared_ptr<RelaySession>& session, const std::string& error);
  void onSessionReset(const std::shared_ptr<RelaySession>& session);
  void onPeerSignal(const std::shared_ptr<RelaySession>& session, const Bytes& bytes);
  void onChannelSignal(const std::shared_ptr<RelaySession>& session,
                       const std::shared_ptr<ChatPeerChannel>& channel,
                       const ChatChannelSignal& signal);
  void onChannelOpen(const std::shared_ptr<RelaySession>& session,
                     const std::shared_ptr<ChatPeerChannel>& channel, const std::string& hostID);
  void onChannelMessage(const std::shared_ptr<ChatPeerChannel>& channel, const Bytes& bytes);
  void onChannelClosed(const std::shared_ptr<ChatPeerChannel>& channel,
                       const std::optional<std::string>& reason);

  static Task<void> supervise(std::weak_ptr<void> owner, ChatConnection* self,
                              std::weak_ptr<RelaySession> session, std::string hostID);
  void superviseSession(const std::shared_ptr<RelaySession>& session, const std::string& hostID);
  void scheduleReconnect();
  static Task<void> reconnectLater(Seconds delay, std::weak_ptr<void> owner, ChatConnection* self,
                                   std::weak_ptr<RelaySession> session, std::string hostID);
  void reconnect(const std::shared_ptr<RelaySession>& session, const std::string& hostID);
  void restart(bool forceHandshake);
  static Task<void> watchHandshake(std::weak_ptr<void> owner, ChatConnection* self,
                                   std::weak_ptr<ChatPeerChannel> channel);
  void handshakeTimedOut(const std::shared_ptr<ChatPeerChannel>& channel);
  bool tailscaleActive() const;
  static Task<void> checkResponse(std::weak_ptr<void> owner, ChatConnection* self,
                                  std::weak_ptr<RelaySession> session, MonotonicTime start);
  static Task<void> checkHandshake(std::weak_ptr<void> owner, ChatConnection* self,
                                   std::weak_ptr<RelaySession> session);

  EventLoop& loop_;
  Shown shown_;
  RelayTransport::Environment environment_;
  std::shared_ptr<webrtc::PeerConnectionFactory> factory_;
  std::function<TailscaleStatus()> tailscaleStatus_;
  Link link_;
  std::weak_ptr<void> owner_;

  std::shared_ptr<RelaySession> session_;
  std::shared_ptr<ChatPeerChannel> channel_;
  // The link's supervision.
  std::optional<TaskHandle> supervisionTask_;
  // The watchdog of the channel being opened.
  std::optional<TaskHandle> handshakeTask_;
  std::optional<TaskHandle> reconnectTask_;
  int reconnectAttempt_ = 0;
  // A return to the foreground's response or handshake check.
  std::optional<TaskHandle> probeTask_;
  std::optional<MonotonicTime> suspendedAt_;
  MonotonicTime lastResponse_;
  // Whether the computer sent a signal for the current channel: a channel
  // given up without one suggests that the computer lost the sealed session.
  bool answered_ = false;
};

}  // namespace hx
