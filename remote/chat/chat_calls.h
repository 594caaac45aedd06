#pragma once

// Voice calls with the computer: placing one with the chat's recent
// conversation as context, hanging up, the dial timer, the host's call
// events, and the voice mode this device keeps. The call's audio is the
// application's, reached through `Link::audio`.
//
// Owns only the dial timer and the voice mode's persistence; the call, its
// state, the voice configuration and the notice are the client's published
// properties, handed in. Lives on the client's loop.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/chatstore/chat_history_store.h"
#include "core/base/time.h"
#include "core/chat/cached_chat_records.h"
#include "core/chat/chat_line.h"
#include "core/chat/chat_packet.h"
#include "core/chat/voice_config.h"
#include "core/codec/uuid.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"
#include "remote/chat/chat_call_audio.h"
#include "remote/chat/published.h"
#include "remote/chat/voice_settings_persistence.h"

namespace hx {

class ChatCalls {
 public:
  static constexpr const char* kCalling = "Calling…";
  static constexpr const char* kCallTimedOut = "Call timed out";
  // The call states that mean the computer answered.
  static constexpr const char* kInCall = "In call";
  static constexpr const char* kInCallLegacy = "通话中";
  static constexpr const char* kYourVoice = "Your voice";
  // A dialled call the computer has not answered by then is hung up.
  static constexpr Seconds kDialTimeout{65};
  static constexpr std::size_t kContextLines = 12;
  static constexpr std::size_t kContextScalars = 1200;

  // The client's published properties a call changes.
  struct Shown {
    Published<std::optional<Uuid>>& callID;
    Published<std::string>& callState;
    Published<VoiceConfigSummary>& voiceConfig;
    Published<std::optional<std::string>>& notice;
  };
  struct Link {
    std::function<bool()> ready;
    std::function<bool(const ChatPacket&)> send;
    // A packet made here, handled as one from the computer.
    std::function<void(const ChatPacket&)> handle;
    // The room from memory or the store.
    std::function<std::optional<CachedChatRoom>(const Uuid& room)> room;
    // The stored page of a room's lines before `before`; none without a
    // computer. Throws when the store fails.
    std::function<std::optional<ChatHistoryStore::LinePage>(const Uuid& room, const Uuid& before)>
        linesBefore;
    // The application's audio of calls; none: calls are signalled and
    // nobody hears them.
    std::function<ChatCallAudio*()> audio;
  };

  // Reads the voice mode once, through `persistence.loadMode`.
  ChatCalls(EventLoop& loop, Shown shown, VoiceSettingsPersistence persistence, Link link);
  ~ChatCalls();
  ChatCalls(const ChatCalls&) = delete;
  ChatCalls& operator=(const ChatCalls&) = delete;

  // Calls the computer from a chat, one call at a time and only while
  // ready, with the room's recent conversation as context.
  void dial(const std::string& projectID, const std::optional<Uuid>& roomID,
            const std::optional<std::string>& threadID);
  // Ends the current call from this side; the host's "ended" clears it.
  void hangUp();
  // The last 12 user and assistant lines of the room, from memory and then
  // from the store, each cut to 1200 scalars; none when there are none.
  std::optional<std::vector<ChatLine>> contextLines(const Uuid& roomID);
  void startDialTimeout(const Uuid& call);
  // The connection went: no call outlives it.
  void stopDialTimeout();
  // Saves and publishes a mode other than the current one.
  void setVoiceMode(VoiceProviderMode mode);

  // The host's call events ("incoming", "state", "ended" and the rest) and
  // its candidates for the call's audio ("voiceICE").
  void onCallEvent(const ChatPacket& packet);
  void onVoiceICE(const ChatPacket& packet);

 private:
  static Task<void> expireDial(std::weak_ptr<ChatCalls*> calls, Uuid call);

  EventLoop& loop_;
  Shown shown_;
  VoiceSettingsPersistence persistence_;
  Link link_;
  std::optional<TaskHandle> dialTimeout_;
  // Held weakly by the dial timer: it acts only while this lives.
  std::shared_ptr<ChatCalls*> self_ = std::make_shared<ChatCalls*>(this);
};

}  // namespace hx
