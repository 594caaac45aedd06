#pragma once

// The chat client's whole road through real pieces, for the slow tests of
// the client: the Node relay with TLS (or HalvixRelay); the host's relay service with the real
// project-chat host, its broker (a recording stand-in unless given) and its
// file host (a stand-in unless given), on a WebRTC engine of its own; and
// clients that pair with the host as HalvixRemote pairs (DevicePairing with
// the service's invitation link), each with its own history store and a
// second WebRTC engine. Everything runs on the caller's loop (a real one);
// the waits keep it running. A spare relay, when asked for, is where the
// host can move, as a host whose relay address changed; every end trusts
// both relays' authorities.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/relay/relay_credentials.h"
#include "core/chat/chat_packet.h"
#include "host/chat/chat_voice_calls.h"
#include "host/chat/project_chat_broker.h"
#include "host/chat/project_chat_host.h"
#include "host/keychain/keychain_store.h"
#include "host/relay/desktop_host_service.h"
#include "host/relay/pairing_store.h"
#include "platform/runtime/event_loop.h"
#include "platform/webrtc/peer_connection.h"
#include "remote/chat/project_chat_client.h"
#include "tests/support/relay/either_relay.h"
#include "tests/support/temp_folder.h"

namespace hx::test {

class FakeProjectChatBroker;

class RemoteChatRoad {
 public:
  // Real peers under sanitizers: generous, as everywhere in the slow tests.
  static constexpr Seconds kLimit{120};

  struct Options {
    // Default: a FakeProjectChatBroker (see fakeBroker()).
    std::shared_ptr<ProjectChatBroker> broker;
    // Default: the stand-in of chat_relay_host.h.
    std::unique_ptr<FileTransferHost> files;
    // Codex's home as the host reads it; default: a folder of the road's.
    std::optional<std::filesystem::path> codexHome;
    // The Codex tool and the terminal helper of the host's single calls
    // (history, model settings); default: none that runs. An empty path: the
    // host finds no Codex at all.
    std::optional<std::string> codexCLIPath;
    std::optional<std::filesystem::path> shellHelper;
    // Where the chat host finds uploads (the file host's destination) and
    // keeps their index; default: folders of the road's.
    std::optional<StudioChatAttachments> attachments;
    // The host's voice calls; default: none.
    std::shared_ptr<ChatVoiceCalls> voice;
    // The relay the host signs in at first (default: the Node relay), and
    // the spare one it may move to (default: none).
    std::optional<RelayKind> relay;
    std::optional<RelayKind> spareRelay;
  };

  // One client with what the road saw of it.
  struct Client {
    std::string name;
    // As HalvixRemote keeps them after pairing.
    RelayCredentials credentials;
    std::shared_ptr<ProjectChatClient> chat;
    // Holds the client's history store ("ClientChats", "ClientAttachments").
    std::filesystem::path historyFolder;
    // Every status the client showed, a value once per change.
    std::vector<std::string> statuses;
    // The packets that reached the client from the host, in order.
    std::vector<ChatPacket> received;
  };

  // Starts the host's service and waits until it is signed in at the relay.
  explicit RemoteChatRoad(EventLoop& loop, Options options = {});
  ~RemoteChatRoad();
  RemoteChatRoad(const RemoteChatRoad&) = delete;
  RemoteChatRoad& operator=(const RemoteChatRoad&) = delete;

  // The Node relay's controls; only on a road of the Node relay.
  FakeRelay& relay() { return relay_.node(); }
  // The relay the host signed in at first, and the spare one.
  EitherRelay& firstRelay() { return relay_; }
  EitherRelay& spareRelay() { return *spare_; }
  DesktopHostService& service() { return *service_; }
  chat::ProjectChatHost& host() { return *host_; }
  // The broker's stand-in; null when the options gave a broker.
  FakeProjectChatBroker* fakeBroker() const { return fakeBroker_.get(); }
  const RelayDevice& hostDevice() const;
  // What the file host stand-in was asked.
  const std::vector<std::string>& fileCalls() const { return calls_; }

  // A new client, paired with the host through an invitation it opens, as a
  // person pasting the link would pair; not connected.
  Client& pairClient(const std::string& name);
  // Pairs the client again with the host where it is now, as the person
  // entering a new invitation on the same device would: the client's
  // credentials become the new ones; its chat is left as it is.
  void pairAgain(Client& client);
  // Ends the host's service and starts it again at the spare relay, with the
  // same identity and pairings; waits until it is signed in there.
  void moveHostToSpareRelay();
  // Ends the host's service as a quitting HalvixHost does: its chat host
  // stops (closing each chat channel over the relay), then it leaves the
  // relay.
  void stopHost();
  // Starts the host's service again at its first relay, with the same
  // identity and pairings; waits until it is signed in there.
  void startHost();
  // Connects the client and waits until its chat channel is open.
  bool connect(Client& client, Seconds limit = kLimit);
  // Runs the loop until `done` holds; false when `limit` passes first.
  bool waitFor(const std::function<bool()>& done, Seconds limit = kLimit);

 private:
  RelayCredentials pairedCredentials(const std::string& name);
  // Sockets that trust the road's relays, and an environment of them.
  net::WebSocketOptions socketOptions() const;
  RelayTransport::Environment environment();
  void startService(const EitherRelay& relay, std::unique_ptr<FileTransferHost> files);

  EventLoop& loop_;
  EitherRelay relay_;
  std::optional<EitherRelay> spare_;
  TempFolder temp_;
  // Both relays' authorities, which every end of the road trusts.
  std::filesystem::path authorities_;
  KeychainStore keychain_;
  PairingStore store_;
  std::shared_ptr<webrtc::PeerConnectionFactory> hostFactory_;
  std::shared_ptr<webrtc::PeerConnectionFactory> clientFactory_;
  std::shared_ptr<FakeProjectChatBroker> fakeBroker_;
  std::vector<std::string> calls_;
  std::shared_ptr<chat::ProjectChatHost> host_;
  std::unique_ptr<DesktopHostService> service_;
  std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace hx::test
