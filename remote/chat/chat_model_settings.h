#pragma once

// The Codex model configuration: the settings sheet's reads and saves, which
// wait for the computer's answer, the selected chat's settings in effect
// with the composer's quick changes, shown at once and put back when the
// computer refuses them, and whether the computer has a Codex at all.
//
// Owns the request that waits, the quick changes not yet answered, the
// configuration's revision and the connection's Codex probe. The
// configuration, the rooms' live settings, the toast and whether Codex is
// missing are the client's published properties, handed in; the selected
// chat, the rooms' settings and the store come through `Link`. Lives on the
// client's loop; an expiry that fires after it is gone finds nothing.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "core/chat/chat_packet.h"
#include "core/chat/chat_thread_live_settings.h"
#include "core/chat/codex_model_config.h"
#include "core/codec/uuid.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"
#include "remote/chat/chat_request_error.h"
#include "remote/chat/published.h"
#include "remote/chat/selected_chat.h"

namespace hx {

class ChatModelSettings {
 public:
  // A request not answered by then is given up.
  static constexpr Seconds kRequestTimeout{20};
  // What the selected chat shows when neither its live settings nor the
  // configuration say.
  static constexpr const char* kModel = "Model";
  static constexpr const char* kDefaultEffort = "medium";
  static constexpr const char* kDefaultAccess = "workspace-write";
  static constexpr const char* kDefaultApprovalPolicy = "on-request";
  static constexpr const char* kWaitingForYourMac = "Waiting for your computer.";
  static constexpr const char* kMacDidNotRespond = "The computer did not respond.";
  static constexpr const char* kReloadAndTryAgain = "Reload and try again.";
  static constexpr const char* kReconnectAndTryAgain = "Reconnect and try again.";

  struct Shown {
    Published<CodexModelConfigSummary>& config;
    Published<std::map<Uuid, ChatThreadLiveSettings>>& roomSettings;
    Published<std::optional<std::string>>& toast;
    Published<bool>& codexMissing;
  };
  // The selected chat, as a change of its settings names it.
  using Chat = SelectedChat;
  struct Link {
    std::function<bool()> ready;
    std::function<bool()> workspaceTools;
    std::function<bool(const ChatPacket&)> send;
    std::function<Chat()> selected;
    // The room's Codex thread, from memory or the host index.
    std::function<std::optional<std::string>(const Uuid& room)> roomThread;
    // The computer reported a room's settings.
    std::function<void(const Uuid& room, const ChatThreadLiveSettings& settings,
                       const std::optional<std::string>& thread)>
        setRoomSettings;
    // A new configuration was published: kept with the host's index.
    std::function<void(const CodexModelConfigSummary& config)> keep;
  };

  ChatModelSettings(EventLoop& loop, Shown shown, Link link);

  // Reads the computer's Codex configuration (nothing given) or changes it,
  // and gives the configuration as it stands after the answer; one request
  // at a time. An edit with `threadScoped` true is for the selected chat,
  // whose settings then come back with the answer. Fails with
  // ChatRequestError: before sending when not ready, for a computer that
  // announced no model configuration (or, with an edit, no workspace
  // tools), while another request waits; afterwards with the computer's
  // text, "Reload and try again." after 20 s, "Reconnect and try again."
  // when the connection resets.
  Task<CodexModelConfigSummary> request(std::optional<std::string> model,
                                        std::optional<std::string> effort,
                                        std::optional<CodexConfigEdit> edit);
  // The answer to request `id`, asked while `room` was selected, once it
  // comes; request() sends and then waits through it.
  Completion<CodexModelConfigSummary> awaitAnswer(const Uuid& id, std::optional<Uuid> room);
  std::optional<Uuid> waitingRequest() const;

  // The selected chat's settings in effect: its live settings, else the
  // configuration, else the defaults above.
  std::optional<std::string> effectiveModelID() const;
  std::optional<CodexModelOption> currentModelOption() const;
  std::string currentModelLabel() const;
  std::vector<std::string> availableEfforts() const;
  std::string effectiveEffort() const;
  std::string effectiveAccess() const;
  std::string effectiveApprovalPolicy() const;
  bool isPlanMode() const;
  // The selected chat's settings as the configuration gives them.
  ChatThreadLiveSettings configuredThreadSettings() const;

  // Quick changes of the selected chat through submitEdit. A new model
  // carries the effort it needs when it does not offer the current one.
  void selectModel(const std::string& id);
  void setEffort(const std::string& effort);
  void setAccess(const std::string& access);
  void setApprovalPolicy(const std::string& policy);
  void setPlanMode(bool plan);
  // Changes the selected chat's thread on the computer (the edit is always
  // scoped to it) and shows the change at once; nothing while offline or
  // without a chat. When the computer refuses it, the chat's settings from
  // before come back, unless the computer reported newer ones meanwhile,
  // and its text is the toast.
  void submitEdit(CodexConfigEdit edit);

  // Whether the computer announced a model configuration; unknown until its
  // catalog says.
  std::optional<bool> supportsModelConfig() const { return supports_; }
  void setSupportsModelConfig(std::optional<bool> supported) { supports_ = supported; }
  std::int64_t revision() const { return revision_; }
  // A configuration from the computer: published unless an older revision,
  // and kept.
  void apply(const CodexModelConfigSummary& config, std::optional<std::int64_t> revision);

  // A "modelConfigResult" for the waiting request: false when it is not.
  bool answerRequest(const ChatPacket& packet);
  // Any other "modelConfigResult": the answer to a quick change, or news
  // of the selected chat's settings.
  void settleEdit(const ChatPacket& packet);
  // The computer reported the room's settings: its quick changes are settled.
  void forgetEdits(const Uuid& room);
  // Asks the computer once per connection whether it can run Codex (a
  // settings reading), when it is ready and takes such readings.
  void probeCodex();
  // The probe's answer: true when `packet` was it.
  bool answerCodexProbe(const ChatPacket& packet);
  // What a packet from the computer tells of its Codex.
  void noteCodexReport(const ChatPacket& packet);

  // The connection went: the probe is asked again on the next one.
  void resetProbe();
  // The computer changed or the connection was given up: what it announced
  // is forgotten and the waiting request fails.
  void failRequest();
  // A new session: the revision and the quick changes start afresh.
  void resetSession();

 private:
  struct Waiting {
    Uuid id;
    Completion<CodexModelConfigSummary> reply;
    // The chat selected when it was asked.
    std::optional<Uuid> room;
  };
  // A quick change the computer has not answered yet, and the chat's
  // settings before it (none: the chat had none).
  struct Edit {
    Uuid room;
    std::optional<ChatThreadLiveSettings> before;
  };

  static Task<void> expire(std::weak_ptr<ChatModelSettings*> settings, Uuid request);
  std::optional<ChatThreadLiveSettings> liveSettings() const;

  EventLoop& loop_;
  Shown shown_;
  Link link_;
  std::optional<bool> supports_;
  std::optional<Waiting> request_;
  // The connection's Codex probe: asked, and the request still unanswered.
  bool codexProbed_ = false;
  std::optional<Uuid> codexProbe_;
  // By request id.
  std::map<Uuid, Edit> edits_;
  std::int64_t revision_ = -1;
  // Held weakly by the expiries: they act only while this lives.
  std::shared_ptr<ChatModelSettings*> self_ = std::make_shared<ChatModelSettings*>(this);
};

}  // namespace hx
