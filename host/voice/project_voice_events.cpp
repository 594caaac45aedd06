// What a call's voice reports: the answer and candidates for the phone, its
// readiness and end, and the room's side of the conversation (its thread,
// name, spoken lines and Codex's answers and turns).

#include <type_traits>
#include <utility>
#include <variant>

#include "core/codec/raw_values.h"
#include "core/codec/unicode_text.h"
#include "host/chat/chat_text_pieces.h"
#include "host/voice/project_voice_calls.h"

namespace hx::voice {

void ProjectVoiceCalls::handleVoiceEvent(const StudioVoiceEvent& event, const Uuid& callID,
                                         const Uuid& roomID) {
  const auto it = calls_.find(callID);
  if (it == calls_.end() || it->second.room != roomID) return;
  const std::string mode(rawValue(it->second.voiceConfig.mode));
  const std::string phone = it->second.phone;
  const bool temporary = it->second.temporaryThread;
  const auto host = host_.lock();
  if (!host) return;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, StudioVoiceEvent::Answer>) {
          logVoice("received voice SDP answer mode=" + mode);
          ChatPacket answer{.kind = "answerSDP"};
          answer.call = callID;
          answer.text = e.sdp;
          sendTo(answer, phone);
          startVoiceCheck(callID);
        } else if constexpr (std::is_same_v<E, StudioVoiceEvent::IceCandidate>) {
          ChatPacket candidate{.kind = "voiceICE"};
          candidate.call = callID;
          candidate.iceCandidate = e.candidate;
          sendTo(candidate, phone);
        } else if constexpr (std::is_same_v<E, StudioVoiceEvent::Ready>) {
          logVoice("voice provider ready mode=" + mode);
          it->second.realtimeReady = true;
          enterCallIfReady(callID);
        } else if constexpr (std::is_same_v<E, StudioVoiceEvent::Failed>) {
          endThroughHost(callID, e.text);
        } else if constexpr (std::is_same_v<E, StudioVoiceEvent::Closed>) {
          endThroughHost(callID, it->second.connected ? "Call ended" : "Voice connection closed.");
        } else if constexpr (std::is_same_v<E, StudioVoiceEvent::Thread>) {
          bindRoomThread(roomID, e.threadID);
        } else if constexpr (std::is_same_v<E, StudioVoiceEvent::ExistingThread>) {
          renameRoom(roomID, e.snapshot);
        } else if constexpr (std::is_same_v<E, StudioVoiceEvent::Line>) {
          postLines(roomID, e.role, e.text, std::nullopt);
        } else if constexpr (std::is_same_v<E, StudioVoiceEvent::Result>) {
          // A temporary thread's turns are not the room's.
          postLines(roomID, "assistant", e.text, temporary ? std::nullopt : e.turnID);
        } else if constexpr (std::is_same_v<E, StudioVoiceEvent::TurnStarted> ||
                             std::is_same_v<E, StudioVoiceEvent::TurnCompleted>) {
          if (!temporary) host->announceRoomThread(roomID, e.turnID, std::nullopt);
        } else if constexpr (std::is_same_v<E, StudioVoiceEvent::TemporaryThread>) {
          it->second.temporaryThread = true;
          logVoice("using temporary Codex voice thread for busy desktop chat");
        }
      },
      event.value);
}

void ProjectVoiceCalls::postLines(const Uuid& roomID, const std::string& role,
                                  const std::string& text,
                                  const std::optional<std::string>& turnID) {
  const auto host = host_.lock();
  if (!host) return;
  for (const std::string_view piece : chat::scalarPieces(text, maxLineScalars)) {
    const ChatLine line{.id = Uuid::random(),
                        .role = role,
                        .text = std::string(piece),
                        .date = loop_.wallNow(),
                        .codexTurnID = turnID};
    host->broadcastLine(line, roomID, std::nullopt, turnID);
  }
}

void ProjectVoiceCalls::bindRoomThread(const Uuid& roomID, const std::string& threadID) {
  const auto host = host_.lock();
  if (!host || threadID.empty()) return;
  const auto room = host->rooms().find(roomID);
  if (room == host->rooms().end() || room->second.thread == threadID) return;
  host->changeRooms(
      [&](std::map<Uuid, chat::ActiveRoom>& rooms) { rooms.at(roomID).thread = threadID; });
  host->announceRoomThread(roomID, std::nullopt, std::nullopt);
}

void ProjectVoiceCalls::renameRoom(const Uuid& roomID, const StudioCLIThreadSnapshot& snapshot) {
  const auto host = host_.lock();
  if (!host || !snapshot.title || snapshot.title->empty()) return;
  const auto room = host->rooms().find(roomID);
  if (room == host->rooms().end() || room->second.name == *snapshot.title) return;
  const std::string name =
      Unicode::prefixOfGraphemes(*snapshot.title, chat::ProjectChatHost::maxThreadTitleCharacters);
  host->changeRooms([&](std::map<Uuid, chat::ActiveRoom>& rooms) { rooms.at(roomID).name = name; });
  host->announceRoomThread(roomID, std::nullopt, std::nullopt);
}

}  // namespace hx::voice
