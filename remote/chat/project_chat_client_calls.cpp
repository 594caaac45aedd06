// Voice calls with the computer: placing one with the chat's recent
// conversation as context, hanging up, the dial timer, and the host's call
// events. The call's audio is the application's, reached through
// `callAudio`.

#include <algorithm>

#include "remote/chat/chat_room_rules.h"
#include "remote/chat/project_chat_client.h"

namespace hx {

namespace {

// The first `count` Unicode scalars of UTF-8 text.
std::string prefixOfScalars(const std::string& text, std::size_t count) {
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts && scalars++ == count) return text.substr(0, i);
  }
  return text;
}

}  // namespace

void ProjectChatClient::dial(const std::string& projectID, const std::optional<Uuid>& roomID,
                             const std::optional<std::string>& threadID) {
  if (callID.get() || !ready.get()) return;
  const Uuid call = Uuid::random();
  callID.set(call);
  callState.set(kCalling);
  std::optional<std::string> sentThread = threadID;
  std::optional<std::vector<ChatLine>> context;
  if (roomID) {
    if (!sentThread) {
      if (const auto held = cachedRoom(*roomID)) sentThread = held->thread;
    }
    context = callContextLines(*roomID);
  }
  sendPacket(ChatPacket{.kind = "dial",
                        .room = roomID,
                        .project = projectID,
                        .lines = std::move(context),
                        .call = call,
                        .thread = sentThread,
                        .voiceConfig = voiceConfig.get()});
  startDialTimeout(call);
}

void ProjectChatClient::hangUp() {
  const auto call = callID.get();
  if (!call) return;
  sendPacket(ChatPacket{.kind = "end", .call = *call});
  if (callAudio) callAudio->localHangup(*call);
}

std::optional<std::vector<ChatLine>> ProjectChatClient::callContextLines(const Uuid& roomID) {
  const auto held = cachedRoom(roomID);
  if (!held) return std::nullopt;
  std::vector<ChatLine> collected = ChatRooms::conversationLines(held->lines);
  bool older = held->hasOlderLocalLines;
  std::optional<Uuid> before =
      held->lines.empty() ? std::nullopt : std::optional(held->lines.front().id);
  while (collected.size() < kCallContextLines && older && before && storageHostID_) {
    ChatHistoryStore::LinePage page;
    try {
      page = store_.loadLines(roomID, *storageHostID_, *before);
    } catch (const std::exception&) {
      // A shorter context is still worth sending.
      break;
    }
    std::vector<ChatLine> earlier = ChatRooms::conversationLines(page.lines);
    collected.insert(collected.begin(), earlier.begin(), earlier.end());
    older = page.hasMore;
    before = page.lines.empty() ? std::nullopt : std::optional(page.lines.front().id);
  }
  if (collected.size() > kCallContextLines) {
    collected.erase(collected.begin(),
                    collected.end() - static_cast<std::ptrdiff_t>(kCallContextLines));
  }
  std::vector<ChatLine> context;
  for (const ChatLine& line : collected) {
    context.push_back(ChatLine{.id = Uuid::random(),
                               .role = line.role,
                               .text = prefixOfScalars(line.text, kCallContextScalars),
                               .date = line.date,
                               .origin = MessageOrigin::client});
  }
  if (context.empty()) return std::nullopt;
  return context;
}

void ProjectChatClient::startDialTimeout(const Uuid& call) {
  cancelTask(dialTimeout_);
  dialTimeout_ = spawn(loop_, expireDial(weak_from_this(), call), "call dial time-out");
}

Task<void> ProjectChatClient::expireDial(std::weak_ptr<ProjectChatClient> weak, Uuid call) {
  EventLoop& loop = co_await currentLoop();
  co_await sleepFor(loop, kDialTimeout);
  const auto client = weak.lock();
  if (!client || client->callID.get() != call) co_return;
  client->dialTimeout_.reset();
  client->hangUp();
  client->handlePacket(ChatPacket{.kind = "ended", .text = kCallTimedOut, .call = call});
}

void ProjectChatClient::onCallEvent(const ChatPacket& packet) {
  if (!packet.call) return;
  if (callID.get() && callID.get() != packet.call) return;
  const bool ended = packet.kind == "ended";
  if (!ended) callID.set(packet.call);
  if (packet.text && (packet.kind == "incoming" || packet.kind == "outgoing" ||
                      packet.kind == "deviceVoice" || packet.kind == "state")) {
    callState.set(*packet.text);
  }
  if (callAudio) callAudio->phoneEvent(packet);
  // Our host reports a connected call as "In call"; "通话中" is the older
  // word for it.
  const bool connected =
      packet.kind == "state" && (packet.text == kInCall || packet.text == kInCallLegacy);
  if (ended || connected) cancelTask(dialTimeout_);
  if (!ended) return;
  callID.set(std::nullopt);
  notice.set(packet.text);
  callState.set("");
}

void ProjectChatClient::onVoiceICE(const ChatPacket& packet) {
  if (packet.call && packet.call == callID.get() && callAudio) callAudio->phoneEvent(packet);
}

}  // namespace hx
