#pragma once

// A chat host inside the relay service as the host program puts it there:
// on the test relay (or another), with `files` or else a file-transfer stand-in that
// writes its calls into `calls`, named "Studio". Not started.

#include <memory>
#include <string>
#include <vector>

#include "host/chat/project_chat_host.h"
#include "host/relay/desktop_host_service.h"
#include "host/relay/pairing_store.h"
#include "platform/runtime/event_loop.h"
#include "tests/support/chat/chat_device_peer.h"
#include "tests/support/relay/fake_relay.h"

namespace hx::test {

// The same on any relay at `origin`, reached with `sockets`.
std::unique_ptr<DesktopHostService> makeChatRelayService(EventLoop& loop, const std::string& origin,
                                                         const net::WebSocketOptions& sockets, PairingStore& store,
                                                         std::shared_ptr<chat::ProjectChatHost> host,
                                                         std::vector<std::string>& calls,
                                                         std::unique_ptr<FileTransferHost> files = nullptr);
std::unique_ptr<DesktopHostService> makeChatRelayService(EventLoop& loop, const FakeRelay& relay, PairingStore& store,
                                                         std::shared_ptr<chat::ProjectChatHost> host,
                                                         std::vector<std::string>& calls,
                                                         std::unique_ptr<FileTransferHost> files = nullptr);

// Opens the device's chat channel; true once it is open and the host filed
// it, open, as the device's current channel.
bool openChannelToHost(ChatDevicePeer& device, const chat::ProjectChatHost& host);

}  // namespace hx::test
