#include "tests/support/chat/chat_relay_host.h"

#include "platform/net/websocket.h"
#include "tests/support/relay/fake_peer_hosts.h"

namespace hx::test {

std::unique_ptr<DesktopHostService> makeChatRelayService(EventLoop& loop, const FakeRelay& relay, PairingStore& store,
                                                         std::shared_ptr<chat::ProjectChatHost> host,
                                                         std::vector<std::string>& calls,
                                                         std::unique_ptr<FileTransferHost> files) {
  if (!files) files = std::make_unique<FakeFileTransferHost>(calls);
  return std::make_unique<DesktopHostService>(
      loop, *Url::parse(relay.origin()), "",
      DesktopHostService::Parts{.store = store,
                                .environment = {.sockets = net::makeWebSocketConnector(loop, relay.socketOptions()),
                                                .random = [] { return 0.5; }},
                                .chats = std::move(host),
                                .files = std::move(files),
                                .hostName = "Studio"});
}

bool openChannelToHost(ChatDevicePeer& device, const chat::ProjectChatHost& host) {
  return device.openChannel([&](const Uuid& id) {
    const auto filed = host.peerChannels().find(device.id());
    return filed != host.peerChannels().end() && filed->second->isOpen() && filed->second->connectionID() == id;
  });
}

}  // namespace hx::test
