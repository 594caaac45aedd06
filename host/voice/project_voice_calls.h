#pragma once

// The voice calls of project chat: a device dials into a room, offers its
// WebRTC media, and a realtime voice answers it: Codex's own through a
// per-job client, or an outside speech service through a VoiceBridge. The
// voice side keeps the calls, their timers and their voice paths, and turns
// what the voice reports into the room's lines and thread.
//
// Lives on the chat host's loop, owned by the chat host (as its
// ChatVoiceCalls), which it holds weakly. Every end of a call goes through
// the host's endCall, which cancels the host's own disconnect grace first
// and then calls endCall here. Timers and voice tasks hold this side weakly
// and look it and the host up again after every wait.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "core/chat/chat_packet.h"
#include "core/chat/voice_config.h"
#include "core/codec/uuid.h"
#include "host/chat/chat_voice_calls.h"
#include "host/chat/project_chat_host.h"
#include "host/codex/cli/studio_cli.h"
#include "host/codex/cli/studio_voice_event.h"
#include "host/codex/cli/studio_voice_options.h"
#include "host/codex/state/studio_catalog_project.h"
#include "host/codex/state/studio_codex_catalog.h"
#include "host/voice/voice_bridge.h"
#include "host/voice/voice_runtime_config.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"

namespace hx::voice {

class ProjectVoiceCalls final : public ChatVoiceCalls,
                                public std::enable_shared_from_this<ProjectVoiceCalls> {
 public:
  // How long a dialled call may go without entering "In call".
  static constexpr Seconds unansweredLimit{55};
  // How long after the answer went out the media and the voice must be up.
  static constexpr Seconds voiceCheckLimit{30};
  // The largest offer taken, in UTF-8 bytes, and the largest candidate.
  static constexpr std::size_t maxOfferBytes = 47999;
  static constexpr std::size_t maxCandidateBytes = 2048;
  // Candidates kept for a bridge that does not exist yet.
  static constexpr std::size_t maxEarlyCandidates = 128;
  // What a dial keeps of the device's lines: the last 12 user and assistant
  // lines, each cut to 1200 Unicode scalars.
  static constexpr std::size_t recentMessageCount = 12;
  static constexpr std::size_t recentMessageScalars = 1200;
  // The dial's thread must be among the project's newest this many.
  static constexpr std::int64_t dialThreadWindow = 50;
  // The longest line a voice event posts, in Unicode scalars.
  static constexpr std::size_t maxLineScalars = 4000;

  struct Options {
    // The speech service that answers calls instead of Codex's own voice,
    // read at each offer (and for candidates before it); none: every call
    // takes Codex's voice.
    std::function<std::optional<HostThirdPartyVoiceRuntimeConfig>()> providerSettings;
    // Makes a call's bridge; none: every call takes Codex's voice.
    std::function<std::shared_ptr<VoiceBridge>()> makeBridge;
  };

  // One call.
  struct Call {
    Uuid id;
    Uuid room;
    // The device that dialled, and the device that carries the audio (the
    // same paired device).
    std::string origin;
    std::string phone;
    StudioCatalogProject project;
    StudioRoleTexts recentMessages;
    // The phone's offer was taken.
    bool accepted = false;
    // When the call entered "In call".
    std::optional<WallTime> connected;
    // The voice reported it is ready; the phone reported its media up.
    bool realtimeReady = false;
    bool mediaReady = false;
    // The voice talks on a copy of the room's thread.
    bool temporaryThread = false;
    // The Codex path's client, and the bridge path's bridge.
    std::shared_ptr<StudioCLI> rpc;
    std::shared_ptr<VoiceBridge> bridge;
    VoiceConfigSummary voiceConfig;
    // The phone's candidates that came before the bridge existed.
    std::vector<VoiceICECandidatePayload> earlyICE;
  };

  static std::shared_ptr<ProjectVoiceCalls> create(EventLoop& loop, Options options = {});
  ~ProjectVoiceCalls() override;
  ProjectVoiceCalls(const ProjectVoiceCalls&) = delete;
  ProjectVoiceCalls& operator=(const ProjectVoiceCalls&) = delete;

  // --- What the chat host drives ---------------------------------------------

  void bindHost(std::weak_ptr<chat::ProjectChatHost> host) override;
  std::vector<ChatCall> calls() const override;
  // Removes the call, stops its timers and voice, posts the "call" line to
  // its room and tells its devices "ended"; an unknown id does nothing.
  void endCall(const Uuid& callID, const std::string& reason) override;
  void handlePacket(const ChatPacket& packet, const std::string& deviceID) override;
  bool sendUserText(const Uuid& callID, const std::string& text) override;

  // --- The call's life (project_voice_calls.cpp, project_voice_dial.cpp) -----

  // What a dial's thread look-up found: the project's newest threads, or
  // none when Codex's state could not be read.
  struct ThreadListing {
    std::optional<std::vector<StudioCatalogThread>> threads;
  };
  // Makes the call or refuses it. A dial into a thread without a room needs
  // the project's newest threads, read off the loop; the dial is then run
  // again, whole, with `listing`.
  void handleDial(const ChatPacket& packet, const std::string& deviceID,
                  const ThreadListing* listing = nullptr);
  // Enters "In call" once the phone's media and the voice are both ready.
  void enterCallIfReady(const Uuid& callID);
  // " · <whole seconds since `connected`>s", never below 0.
  static std::string callDurationSuffix(WallTime connected, WallTime now);

  // --- Voice paths and their events (project_voice_start.cpp,
  // project_voice_events.cpp) ------------------------------------------------

  // One event of a call's voice, on the loop; nothing unless the call still
  // exists and belongs to `roomID`.
  void handleVoiceEvent(const StudioVoiceEvent& event, const Uuid& callID, const Uuid& roomID);

  // --- State, for the host's other parts and tests ---------------------------

  const std::map<Uuid, Call>& callTable() const { return calls_; }
  const std::map<Uuid, TaskHandle>& deadlines() const { return deadlines_; }
  const std::map<Uuid, TaskHandle>& voiceChecks() const { return voiceChecks_; }

 private:
  ProjectVoiceCalls(EventLoop& loop, Options options);

  // The packet rows (project_voice_packets.cpp).
  void onCallStatus(const ChatPacket& packet, const std::string& deviceID);
  void onOffer(const ChatPacket& packet, const std::string& deviceID);
  void onVoiceICE(const ChatPacket& packet, const std::string& deviceID);
  void onConnected(const ChatPacket& packet, const std::string& deviceID);
  void onEnd(const ChatPacket& packet, const std::string& deviceID);
  // The service that answers a call instead of Codex's voice, when there is
  // a bridge to carry it and settings with an endpoint and a key.
  std::optional<HostThirdPartyVoiceRuntimeConfig> bridgeSettings() const;
  StudioVoiceOptions voiceOptions(const Call& call) const;
  void startCodexPath(Call& call, std::string offer);
  void startBridgePath(Call& call, std::string offer, HostThirdPartyVoiceRuntimeConfig config);

  // Dial steps (project_voice_dial.cpp).
  void refuseDial(const ChatPacket& packet, const std::string& deviceID, const std::string& text);
  void readDialThreads(const ChatPacket& packet, const std::string& deviceID,
                       const StudioCatalogProject& project);
  static Task<void> finishDialAfterListing(std::weak_ptr<ProjectVoiceCalls> weak, ChatPacket packet,
                                           std::string deviceID, std::filesystem::path codexHome,
                                           StudioCatalogProject project);

  // Every end the voice side decides goes through the host, so that its
  // disconnect grace ends too. By value: the caller's may live in the record
  // that the end removes.
  void endThroughHost(Uuid callID, std::string reason);
  void sendTo(const ChatPacket& packet, const std::string& deviceID) const;
  // The call's packet to its phone and origin, once when they are the same.
  void sendToParticipants(const Call& call, const ChatPacket& packet) const;
  using TimerBody = Task<void> (*)(std::weak_ptr<ProjectVoiceCalls>, EventLoop&, Uuid,
                                   MonotonicTime);
  // Files the timer's task under the call, in place of the one there.
  void startTimer(std::map<Uuid, TaskHandle>& tasks, const Uuid& callID, Seconds limit,
                  TimerBody body, const std::string& what);
  void startUnansweredTimer(const Uuid& callID);
  void startVoiceCheck(const Uuid& callID);
  static void cancelTask(std::map<Uuid, TaskHandle>& tasks, const Uuid& callID);
  static Task<void> expireUnansweredCall(std::weak_ptr<ProjectVoiceCalls> weak, EventLoop& loop,
                                         Uuid callID, MonotonicTime deadline);
  static Task<void> checkVoiceConnection(std::weak_ptr<ProjectVoiceCalls> weak, EventLoop& loop,
                                         Uuid callID, MonotonicTime deadline);

  // The voice path tasks (project_voice_start.cpp).
  StudioVoiceEventHandler eventHandler(const Uuid& callID, const Uuid& roomID);
  static Task<void> deliverVoiceEvent(std::weak_ptr<ProjectVoiceCalls> weak, StudioVoiceEvent event,
                                      Uuid callID, Uuid roomID);
  static Task<void> startCodexVoice(std::weak_ptr<ProjectVoiceCalls> weak, EventLoop& loop,
                                    StudioCLI::Options client, StudioVoiceOptions options,
                                    std::string offer, Uuid callID, Uuid roomID);
  static Task<void> startBridgeVoice(std::weak_ptr<ProjectVoiceCalls> weak, EventLoop& loop,
                                     std::shared_ptr<VoiceBridge> bridge, std::string offer,
                                     std::vector<RelayICE> iceServers,
                                     HostThirdPartyVoiceRuntimeConfig config,
                                     StudioVoiceOptions options,
                                     std::optional<StudioCLI::Options> client, Uuid callID,
                                     Uuid roomID);

  // Room effects of the voice's events (project_voice_events.cpp).
  void postLines(const Uuid& roomID, const std::string& role, const std::string& text,
                 const std::optional<std::string>& turnID);
  void bindRoomThread(const Uuid& roomID, const std::string& threadID);
  void renameRoom(const Uuid& roomID, const StudioCLIThreadSnapshot& snapshot);
  void logVoice(const std::string& message) const;

  EventLoop& loop_;
  Options options_;
  std::weak_ptr<chat::ProjectChatHost> host_;
  std::map<Uuid, Call> calls_;
  // Per call, the unanswered-call timer, and the voice check.
  std::map<Uuid, TaskHandle> deadlines_;
  std::map<Uuid, TaskHandle> voiceChecks_;
};

}  // namespace hx::voice
