#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/chat_thread_live_settings.h"
#include "core/chat/codex_model_config.h"
#include "core/protocol/computer_wording.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"
#include "remote/gitviews/chat_view_client.h"

namespace hx {

// One row of a settings picker: what it shows and the id it stands for.
struct CodexSettingsPickerRow {
  std::string text;
  std::string tag;
  bool enabled = true;

  friend bool operator==(const CodexSettingsPickerRow&, const CodexSettingsPickerRow&) = default;
};

struct CodexSettingsPicker {
  std::string label;
  std::vector<CodexSettingsPickerRow> rows;
  // The first row tagged with the form's value; none when no row is, and the
  // picker then shows no choice.
  std::optional<std::size_t> chosen;

  friend bool operator==(const CodexSettingsPicker&, const CodexSettingsPicker&) = default;
};

// The settings sheet as its widgets draw it, top to bottom.
struct CodexModelSettingsForm {
  // What is in effect now, never the form's edits.
  struct Summary {
    // "This chat" or "Mac".
    std::string header;
    std::string text;
    // The chat's folder, in caption font and secondary colour.
    std::optional<std::string> folder;
    // Access and approval policy, in secondary colour.
    std::optional<std::string> access;

    friend bool operator==(const Summary&, const Summary&) = default;
  };
  struct Access {
    CodexSettingsPicker access;
    // The chosen profile's description, in footnote font.
    std::optional<std::string> description;
    CodexSettingsPicker approvals;

    friend bool operator==(const Access&, const Access&) = default;
  };
  // The sections of a configuration, shown once the form was filled.
  struct Sections {
    Summary summary;
    CodexSettingsPicker model;
    // Only for a listed model that offers efforts.
    std::optional<CodexSettingsPicker> effort;
    // The "Plan mode" toggle, in thread scope only.
    std::optional<bool> planMode;
    std::string modelFooter;
    // Only with access settings and a host with workspace tools.
    std::optional<Access> access;

    friend bool operator==(const Sections&, const Sections&) = default;
  };

  // "The computer is offline." with its symbol.
  bool offline = false;
  // The "Apply to" picker, when the chat can be chosen: true for "This chat".
  std::optional<bool> scopeToThread;
  std::optional<Sections> sections;
  // "Settings changed. Reload to edit." with "Reload".
  bool conflict = false;
  // "Waiting…".
  bool progress = false;
  // The last failure, with "Reload".
  std::optional<std::string> error;
  // The rows are disabled while a load or save runs; the toolbar is not.
  bool rowsEnabled = true;
  bool saveEnabled = false;
  // "Allow full access?" is asked.
  bool confirmFullAccess = false;

  friend bool operator==(const CodexModelSettingsForm&, const CodexModelSettingsForm&) = default;
};

// The sheet in which the user changes the Codex model settings of the
// selected chat ("This chat") or of every chat of the computer ("All
// chats"). It keeps its own copy of the settings being edited, filled from
// the client's configuration or the chat's live settings, loads the
// computer's configuration while shown, and saves through the client's one
// model-configuration request. A configuration that changes under unsaved
// edits is not applied over them: the sheet asks to reload.
class CodexModelSettingsView : public std::enable_shared_from_this<CodexModelSettingsView> {
 public:
  static constexpr std::string_view title = "Settings";
  static constexpr std::string_view offlineText = ComputerWording::isOffline;
  static constexpr std::string_view offlineSymbol = "wifi.slash";
  static constexpr std::string_view scopeLabel = "Apply to";
  static constexpr std::string_view thisChat = "This chat";
  static constexpr std::string_view allChats = "All chats";
  static constexpr std::string_view threadFooter = "Applies to this chat.";
  static constexpr std::string_view globalFooter = "Saves for all chats.";
  static constexpr std::string_view modelLabel = "Model";
  static constexpr std::string_view chooseModelText = "Choose model";
  static constexpr std::string_view effortLabel = "Effort";
  static constexpr std::string_view planModeLabel = "Plan mode";
  static constexpr std::string_view accessLabel = "Access";
  static constexpr std::string_view approvalsLabel = "Approvals";
  static constexpr std::string_view conflictText = "Settings changed. Reload to edit.";
  static constexpr std::string_view reloadLabel = "Reload";
  // Before the computer's reason when a reading failed.
  static constexpr std::string_view notRead = "Couldn't load settings. ";
  static constexpr std::string_view waitingText = "Waiting…";
  static constexpr std::string_view noModels = "No models available.";
  static constexpr std::string_view closeLabel = "Close";
  static constexpr std::string_view saveLabel = "Save";
  static constexpr std::string_view fullAccessTitle = "Allow full access?";
  static constexpr std::string_view fullAccessMessage = "Access files outside this project.";
  static constexpr std::string_view allowLabel = "Allow";
  static constexpr std::string_view updatedToast = "Updated";
  static constexpr std::string_view savedToast = "Saved · ";
  // Access ids ending so grant full access, sandbox or named profile.
  static constexpr std::string_view fullAccess = "danger-full-access";

  // A save's arguments for the client's request.
  struct SaveRequest {
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<CodexConfigEdit> edit;

    friend bool operator==(const SaveRequest&, const SaveRequest&) = default;
  };

  static std::shared_ptr<CodexModelSettingsView> create(EventLoop& loop,
                                                        std::shared_ptr<ChatViewClient> chat);
  ~CodexModelSettingsView();
  CodexModelSettingsView(const CodexModelSettingsView&) = delete;
  CodexModelSettingsView& operator=(const CodexModelSettingsView&) = delete;

  // Called after each change of what form() gives, the client's included.
  std::function<void()> onChange;
  // Closes the sheet; the owner may drop the sheet from it.
  std::function<void()> dismiss;

  // The sheet is shown: it loads, and loads again whenever the connection's
  // identity changes.
  void appear();
  // The sheet went without Close: the load is cancelled.
  void disappear();

  const std::optional<CodexModelConfigSummary>& config() const { return config_; }
  bool scopeToThread() const { return scopeToThread_; }
  const std::string& model() const { return model_; }
  const std::string& effort() const { return effort_; }
  const std::string& access() const { return access_; }
  const std::string& approval() const { return approval_; }
  bool planMode() const { return planMode_; }
  bool confirmFullAccess() const { return confirmFullAccess_; }
  bool conflict() const { return conflict_; }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  bool busy() const { return busy_; }

  // "This chat" needs a selected chat and a host whose tools take the edit
  // a thread-scoped save carries.
  bool canScopeToThread() const;
  bool threadScope() const { return scopeToThread_ && canScopeToThread(); }
  std::optional<CodexModelOption> selectedModelOption() const;
  std::optional<std::string> supportedEffort() const;
  bool hasChanges() const;

  // Fills the form from `summary` for the current scope, dropping edits, the
  // conflict and the error.
  void applyConfig(const CodexModelConfigSummary& summary);
  CodexModelSettingsForm form() const;
  // What Save sends for the current form against `snapshot`.
  SaveRequest saveRequest(const CodexModelConfigSummary& snapshot) const;

  // The person's choices. A row that is not offered, or disabled, is no
  // choice.
  void chooseScope(bool thisChat);
  void chooseModel(const std::string& id);
  void chooseEffort(const std::string& id);
  void chooseAccess(const std::string& id);
  void chooseApproval(const std::string& id);
  void setPlanMode(bool on);

  // Save: asks first when it would newly grant full access.
  void saveTapped();
  // The confirmation's "Allow" (true) or its cancel.
  void answerFullAccess(bool allow);
  // The conflict notice's "Reload": the client's configuration as it is now.
  void reload();
  // The error row's "Reload": a new load.
  void reloadAfterError();
  // Close: nothing is saved. A save still running ends on its own: its toast
  // shows, and it touches nothing of the closed sheet.
  void close();

 private:
  // What the form is compared with, and filled from, in a scope.
  struct Baseline {
    std::string model;
    std::string effort;
    std::string approval;
    std::string access;
    // Compared in thread scope only.
    std::optional<bool> planMode;
  };

  CodexModelSettingsView(EventLoop& loop, std::shared_ptr<ChatViewClient> chat);

  Baseline baseline(const CodexModelConfigSummary& summary, bool thread) const;
  // The load's key: the identity of the connection.
  std::optional<std::string> loadKey() const;
  void startLoad();
  static Task<void> load(std::weak_ptr<CodexModelSettingsView> weak);
  static Task<void> save(std::weak_ptr<CodexModelSettingsView> weak);
  void setScopeToThread(bool value);
  void setModel(std::string value);
  void syncEffortToModel();
  void onModelConfigChange(const CodexModelConfigSummary& summary);
  void clientChanged();
  void changed();

  EventLoop& loop_;
  std::shared_ptr<ChatViewClient> chat_;
  std::optional<CodexModelConfigSummary> config_;
  bool scopeToThread_ = true;
  std::string model_;
  std::string effort_;
  std::string access_;
  std::string approval_;
  bool planMode_ = false;
  bool confirmFullAccess_ = false;
  bool conflict_ = false;
  std::optional<std::string> errorMessage_;
  bool busy_ = true;
  bool closed_ = false;
  // While shown: the client's changes, the configuration last seen there and
  // the key the running load is for.
  std::shared_ptr<void> observation_;
  CodexModelConfigSummary seenConfig_;
  std::optional<std::string> loadKey_;
  TaskHandle load_;
};

}  // namespace hx
