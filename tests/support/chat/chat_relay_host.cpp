#include "tests/support/chat/chat_relay_host.h"

#include "platform/net/websocket.h"
#include "tests/support/relay/fake_peer_hosts.h"

namespace hx::test {

std::unique_ptr<DesktopHostService> makeChatRelayService(EventLoop& loop, const std::string& origin,
                                                         const net::WebSocketOptions& sockets, PairingStore& store,
                                                         std::shared_ptr<chat::ProjectChatHost> host,
                                                         std::vector<std::string>& calls,
                                                         std::unique_ptr<FileTransferHost> files) {
  if (!files) files = std::make_unique<FakeFileTransferHost>(calls);
  return std::make_unique<DesktopHostService>(
      loop, *Url::parse(origin), "",
      DesktopHostService::Parts{.store = store,
                                .environment = {.sockets = net::makeWebSocketConnector(loop, sockets),
                                                .random = [] { return 0.5; }},
                                .chats = std::move(host),
                                .files = std::move(files),
                                .hostName = "Studio"});
}

std::unique_ptr<DesktopHostService> makeChatRelayService(EventLoop& loop, const FakeRelay& relay, PairingStore& store,
                                                         std::shared_ptr<chat::ProjectChatHost> host,
                                                         std::vector<std::string>& calls,
                                                         std::unique_ptr<FileTransferHost> files) {
  return makeChatRelayService(loop, relay.origin(), relay.socketOptions(), store, std::move(host), calls,
                              std::move(files));
}

bool openChannelToHost(ChatDevicePeer& device, const chat::ProjectChatHost& host) {
  return device.openChannel([&](const Uuid& id) {
    const auto filed = host.peerChannels().find(device.id());
    return filed != host.peerChannels().end() && filed->second->isOpen() && filed->second->connectionID() == id;
  });
}

}  // namespace hx::test
