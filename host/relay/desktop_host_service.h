#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/relay/desktop_signal.h"
#include "common/relay/relay_credentials.h"
#include "common/relay/relay_session.h"
#include "common/relay/relay_transport.h"
#include "core/codec/url.h"
#include "core/codec/uuid.h"
#include "core/protocol/handshake.h"
#include "core/trust/channel_hello.h"
#include "core/trust/relay_pairing.h"
#include "host/relay/file_transfer_host.h"
#include "host/relay/host_service.h"
#include "host/relay/pairing_store.h"
#include "host/relay/project_chat_host.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"

namespace hx {

// The host's relay-side service: its relay identity and connection (endpoint
// "desktop"), the keys of its paired devices, the sealed sessions with their
// endpoints, invitations and revocation. Ready sessions go to the project-chat
// host ("chat"), the file-transfer host ("files") or become desktop signal
// channels announced through onPeer. Lives on one event loop; every callback
// runs there.
// This machine's name as devices see it; "Mac" when the system gives none.
std::string localHostName();

class DesktopHostService final : public HostService {
 public:
  static constexpr std::size_t kMaxSessions = 24;
  static constexpr Seconds kReplayWindow{240};
  static constexpr std::size_t kMaxRecentHellos = 1024;
  static constexpr Seconds kRefreshInterval{30};
  static constexpr Seconds kInvitationLifetime{600};

  // What the service is made of besides its address.
  struct Parts {
    PairingStore& store;
    RelayTransport::Environment environment;
    std::shared_ptr<ProjectChatHost> chats;
    std::unique_ptr<FileTransferHost> files;
    // The name of a new host record; this machine's host name when empty.
    std::string hostName;
    // The official relay services (ShortPairing::officialServices): only they
    // resolve short codes, so only they get an invitation's link.
    std::vector<Url> officialServices;
  };

  // Loads the host's credentials and paired keys, making and saving the
  // credentials on the first run (with `bootstrapToken` as enrolment token
  // unless empty). Throws the store's error when it cannot be read, decoded
  // or written; nothing is created then.
  DesktopHostService(EventLoop& loop, const Url& service, const std::string& bootstrapToken,
                     Parts parts);
  ~DesktopHostService() override;
  DesktopHostService(const DesktopHostService&) = delete;
  DesktopHostService& operator=(const DesktopHostService&) = delete;

  void start() override;
  // Stops the chat and file hosts, the refresh, the invitation and the
  // transport. Open signal channels are the owner's to close first.
  void stop() override;
  // Opens a new invitation (replacing any open one) when the relay is ready.
  void invite() override;
  // Ends the open invitation.
  void expireInvitation();
  // Forgets the device: its sessions and channels close ("Access removed"),
  // its key goes and the relay is told.
  void revoke(const std::string& deviceID) override;

  bool isRunning() const override { return transport_->isRunning(); }
  std::string registrationDeviceID() const override { return transport_->credentials().device.id; }
  std::vector<RelayICE> ice() const override { return transport_->ice(); }
  void bindChatTransport() override { chats_->bindTransport(transport_); }
  std::optional<WallTime> invitationExpiry() const override {
    return invite_ ? std::optional<WallTime>(invite_->expiresAt) : std::nullopt;
  }
  const std::shared_ptr<RelayTransport>& transport() const { return transport_; }
  ProjectChatHost& chats() const { return *chats_; }
  FileTransferHost& files() const override { return *files_; }
  // The table of open desktop channels, by device identifier.
  const std::map<std::string, std::shared_ptr<DesktopSignal>>& wires() const { return wires_; }
  std::size_t sessionCount() const { return sessions_.size(); }
  const std::optional<RelayPairing>& openInvitation() const { return invite_; }

 private:
  std::vector<RelayICE> peerICEServers() const;
  void transportReady();
  void transportDisconnected();
  void refreshSoon();
  void handle(const RelayMessage& message);
  void updateDevices(const std::vector<RelayDevice>& devices);
  void invited(const RelayMessage& message);
  void routed(const RelayMessage& message);
  void greet(const RelayMessage& message, const RelayEnvelope& envelope, const std::string& key);
  void sessionReady(const std::weak_ptr<RelaySession>& session, const std::string& endpoint,
                    const std::string& from, const Bytes& publicKey);
  void resetSession(const std::string& key);
  void report(const std::string& error);

  EventLoop& loop_;
  PairingStore& store_;
  std::shared_ptr<ProjectChatHost> chats_;
  std::unique_ptr<FileTransferHost> files_;
  std::vector<Url> officialServices_;
  std::shared_ptr<RelayTransport> transport_;
  std::map<std::string, std::shared_ptr<RelaySession>> sessions_;
  std::map<std::string, std::shared_ptr<DesktopSignal>> wires_;
  TrustedKeys trusted_;
  std::vector<RelayDevice> devices_;
  std::optional<RelayPairing> invite_;
  std::map<Uuid, MonotonicTime> recentHellos_;
  Timer invitationExpiry_;
  Timer refresh_;
  // Last: every closure handed out checks it first.
  Lifetime lifetime_;
};

}  // namespace hx
