// Voice calls with the computer: placing one with the chat's recent
// conversation as context, hanging up, the dial timer, and the host's call
// events. The call's audio is the application's, reached through
// `callAudio`.

#include "remote/chat/chat_calls.h"

#include <algorithm>

#include "remote/chatrooms/chat_room_rules.h"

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

ChatCalls::ChatCalls(EventLoop& loop, Shown shown, VoiceSettingsPersistence persistence, Link link)
    : loop_(loop), shown_(shown), persistence_(std::move(persistence)), link_(std::move(link)) {
  const VoiceProviderMode mode =
      persistence_.loadMode ? persistence_.loadMode() : VoiceProviderMode::codexSubscription;
  shown_.voiceConfig.set({.mode = mode, .configured = true, .providerName = kYourVoice});
}

ChatCalls::~ChatCalls() { stopDialTimeout(); }

void ChatCalls::dial(const std::string& projectID, const std::optional<Uuid>& roomID,
                     const std::optional<std::string>& threadID) {
  if (shown_.callID.get() || !link_.ready()) return;
  const Uuid call = Uuid::random();
  shown_.callID.set(call);
  shown_.callState.set(kCalling);
  std::optional<std::string> sentThread = threadID;
  std::optional<std::vector<ChatLine>> context;
  if (roomID) {
    if (!sentThread) {
      if (const auto held = link_.room(*roomID)) sentThread = held->thread;
    }
    context = contextLines(*roomID);
  }
  link_.send(ChatPacket{.kind = "dial",
                        .room = roomID,
                        .project = projectID,
                        .lines = std::move(context),
                        .call = call,
                        .thread = sentThread,
                        .voiceConfig = shown_.voiceConfig.get()});
  startDialTimeout(call);
}

void ChatCalls::hangUp() {
  const auto call = shown_.callID.get();
  if (!call) return;
  link_.send(ChatPacket{.kind = "end", .call = *call});
  if (ChatCallAudio* audio = link_.audio()) audio->localHangup(*call);
}

std::optional<std::vector<ChatLine>> ChatCalls::contextLines(const Uuid& roomID) {
  const auto held = link_.room(roomID);
  if (!held) return std::nullopt;
  std::vector<ChatLine> collected = ChatRooms::conversationLines(held->lines);
  bool older = held->hasOlderLocalLines;
  std::optional<Uuid> before =
      held->lines.empty() ? std::nullopt : std::optional(held->lines.front().id);
  while (collected.size() < kContextLines && older && before) {
    std::optional<ChatHistoryStore::LinePage> read;
    try {
      read = link_.linesBefore(roomID, *before);
    } catch (const std::exception&) {
      // A shorter context is still worth sending.
      break;
    }
    if (!read) break;
    const ChatHistoryStore::LinePage& page = *read;
    std::vector<ChatLine> earlier = ChatRooms::conversationLines(page.lines);
    collected.insert(collected.begin(), earlier.begin(), earlier.end());
    older = page.hasMore;
    before = page.lines.empty() ? std::nullopt : std::optional(page.lines.front().id);
  }
  if (collected.size() > kContextLines) {
    collected.erase(collected.begin(),
                    collected.end() - static_cast<std::ptrdiff_t>(kContextLines));
  }
  std::vector<ChatLine> context;
  for (const ChatLine& line : collected) {
    context.push_back(ChatLine{.id = Uuid::random(),
                               .role = line.role,
                               .text = prefixOfScalars(line.text, kContextScalars),
                               .date = line.date,
                               .origin = MessageOrigin::client});
  }
  if (context.empty()) return std::nullopt;
  return context;
}

void ChatCalls::startDialTimeout(const Uuid& call) {
  stopDialTimeout();
  dialTimeout_ = spawn(loop_, expireDial(self_, call), "call dial time-out");
}

void ChatCalls::stopDialTimeout() {
  if (dialTimeout_) dialTimeout_->cancel();
  dialTimeout_.reset();
}

Task<void> ChatCalls::expireDial(std::weak_ptr<ChatCalls*> weak, Uuid call) {
  EventLoop& loop = co_await currentLoop();
  co_await sleepFor(loop, kDialTimeout);
  const auto self = weak.lock();
  if (!self) co_return;
  ChatCalls& calls = **self;
  if (calls.shown_.callID.get() != call) co_return;
  calls.dialTimeout_.reset();
  calls.hangUp();
  calls.link_.handle(ChatPacket{.kind = "ended", .text = kCallTimedOut, .call = call});
}

void ChatCalls::setVoiceMode(VoiceProviderMode mode) {
  if (mode == shown_.voiceConfig->mode) return;
  if (persistence_.saveMode) persistence_.saveMode(mode);
  VoiceConfigSummary chosen{.mode = mode, .configured = true};
  if (mode == VoiceProviderMode::codexSubscription) chosen.providerName = kYourVoice;
  shown_.voiceConfig.set(std::move(chosen));
}

void ChatCalls::onCallEvent(const ChatPacket& packet) {
  if (!packet.call) return;
  if (shown_.callID.get() && shown_.callID.get() != packet.call) return;
  const bool ended = packet.kind == "ended";
  if (!ended) shown_.callID.set(packet.call);
  if (packet.text && (packet.kind == "incoming" || packet.kind == "outgoing" ||
                      packet.kind == "deviceVoice" || packet.kind == "state")) {
    shown_.callState.set(*packet.text);
  }
  if (ChatCallAudio* audio = link_.audio()) audio->phoneEvent(packet);
  // Our host reports a connected call as "In call"; "通话中" is the older
  // word for it.
  const bool connected =
      packet.kind == "state" && (packet.text == kInCall || packet.text == kInCallLegacy);
  if (ended || connected) stopDialTimeout();
  if (!ended) return;
  shown_.callID.set(std::nullopt);
  shown_.notice.set(packet.text);
  shown_.callState.set("");
}

void ChatCalls::onVoiceICE(const ChatPacket& packet) {
  if (!packet.call || packet.call != shown_.callID.get()) return;
  if (ChatCallAudio* audio = link_.audio()) audio->phoneEvent(packet);
}

}  // namespace hx
