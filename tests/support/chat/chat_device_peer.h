#pragma once

// A remote device of project chat, as the chat client behaves: a relay device
// (relay_device.mjs) with its sealed "chat" session to the host, and a chat
// peer channel of a second WebRTC engine in this process that offers over
// that session. Every packet the host sends is decoded and kept in arrival
// order; "lines", "thread" and "shellOutput" are acknowledged with "lineAck",
// as the client does after the loop's pass that brought them, unless the
// test holds the acknowledgements back. The lines and traces of
// the rooms it hears of go through the chat client's own room merge
// (remote/chatrooms/chat_room_merge.h: one copy of a line, whichever way and
// under whichever id it comes again) and are saved in a chat history store
// of its own (real SQLite files), as the client saves its rooms.
//
// Runs on the loop of the host it talks to: waits keep that loop running.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/chatrtc/chat_peer_channel.h"
#include "common/chatstore/chat_history_store.h"
#include "core/chat/cached_chat_records.h"
#include "core/chat/chat_packet.h"
#include "core/trust/relay_device.h"
#include "platform/runtime/event_loop.h"
#include "platform/webrtc/peer_connection.h"
#include "tests/support/relay/fake_relay.h"

namespace hx::test {

class ChatDevicePeer {
 public:
  // Real peers under sanitizers: generous, as everywhere in the slow tests.
  static constexpr Seconds defaultLimit{120};

  // `historyFolder` holds the device's chat history store.
  ChatDevicePeer(const FakeRelay& relay, EventLoop& loop,
                 std::shared_ptr<webrtc::PeerConnectionFactory> factory, const std::string& name,
                 const std::filesystem::path& historyFolder);
  ~ChatDevicePeer();
  ChatDevicePeer(const ChatDevicePeer&) = delete;
  ChatDevicePeer& operator=(const ChatDevicePeer&) = delete;

  const std::string& id() const { return relayPeer_.id(); }
  RelayDevicePeer& relayPeer() { return relayPeer_; }

  // The hardware model the device reports when it signs in from now on
  // (none by default).
  void setHardwareModel(std::string model) { hardwareModel_ = std::move(model); }

  // Pairs with the host through its open invitation's token, as a user who
  // entered the code would: signs in on "desktop" with the token and greets
  // the host. True once the greeting was answered.
  bool pair(const RelayDevice& host, const std::string& pairingToken);
  // Signs in on "chat" and opens the sealed session with the host (paired
  // before). True once the host answered the greeting.
  bool connect(const RelayDevice& host);
  // Closes the "chat" relay connection (the host lost the device).
  void disconnect();

  // A new chat channel, offered over the session; true once it is open and
  // `hostReady` (the host's side of it) holds.
  bool openChannel(const std::function<bool(const Uuid& connectionID)>& hostReady = {});
  // Drops the channel without telling the host, as a device that lost its
  // network does.
  void dropChannel();
  bool channelOpen() const { return channel_ && channel_->isOpen(); }

  // Sends the packet on the channel; a "text" also adds the user's line to
  // its room, marked as sending until the host's "ack".
  bool send(const ChatPacket& packet);

  // Keeps the loop (and, while no channel is open, the signalling) running
  // until the packet at or after `from` matches; that packet, or none.
  std::optional<ChatPacket> waitFor(const std::function<bool(const ChatPacket&)>& match,
                                    std::size_t from = 0, Seconds limit = defaultLimit);
  std::optional<ChatPacket> waitForKind(std::string_view kind, std::size_t from = 0,
                                        Seconds limit = defaultLimit);
  // Sends the packet and waits for the reply carrying its request id.
  std::optional<ChatPacket> request(const ChatPacket& packet, std::string_view replyKind,
                                    Seconds limit = defaultLimit);
  // Runs until `done`, carrying signals while no channel is open.
  bool runUntil(const std::function<bool()>& done, Seconds limit = defaultLimit);

  // Each packet as it is decoded, before it is kept.
  std::function<void(const ChatPacket&)> onPacket;
  // Whether packets are kept and rooms saved (a benchmark's thousands of
  // packets need neither).
  void keepRecords(bool keep) { keepRecords_ = keep; }

  // Everything received, oldest first; mark() is where the next one goes.
  const std::vector<ChatPacket>& packets() const { return packets_; }
  std::size_t mark() const { return packets_.size(); }
  std::vector<ChatPacket> packetsOfKind(std::string_view kind, std::size_t from = 0) const;

  // While held, acknowledgements are kept instead of sent.
  void holdAcknowledgements(bool hold);
  // Sends the acknowledgements held back so far.
  void acknowledgeHeld();

  // The rooms as the device holds them, and its store.
  const std::map<Uuid, CachedChatRoom>& rooms() const { return rooms_; }
  const ChatHistoryStore& store() const { return store_; }
  // The key the device files the host's chats under.
  const std::string& hostKey() const { return hostKey_; }

 private:
  void exchangeSignals();
  void received(Bytes message);
  void acknowledge(const Uuid& request);
  void track(const ChatPacket& packet);
  // The room the packet goes to, made as the client makes it when new.
  CachedChatRoom& heldRoom(const Uuid& roomID, const ChatPacket& packet);
  void save(const Uuid& roomID);

  EventLoop& loop_;
  const FakeRelay& relay_;
  RelayDevicePeer relayPeer_;
  std::shared_ptr<webrtc::PeerConnectionFactory> factory_;
  std::string hostID_;
  std::string hostKey_;
  std::optional<std::string> hardwareModel_;
  std::shared_ptr<ChatPeerChannel> channel_;
  std::vector<std::string> outgoingSignals_;
  std::vector<ChatPacket> packets_;
  bool keepRecords_ = true;
  bool holdAcks_ = false;
  std::vector<ChatPacket> heldAcks_;
  std::vector<Uuid> outgoingAcks_;
  bool acksPosted_ = false;
  // Gone with the device: a posted send of acknowledgements then does nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  ChatHistoryStore store_;
  std::map<Uuid, CachedChatRoom> rooms_;
  // Each room as last saved: the baseline of the next save.
  std::map<Uuid, CachedChatRoom> saved_;
};

}  // namespace hx::test
