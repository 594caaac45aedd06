#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/chat_number_format.h"
#include "remote/gitviews/chat_view_client.h"
#include "remote/gitviews/view_look.h"

namespace hx {

// One entry of a chip's menu. Section headers are disabled entries, since a
// desktop style may not draw a menu section's text.
struct ChatComposerMenuItem {
  enum class Kind { row, header, divider };
  enum class Action {
    none,
    selectModel,
    setEffort,
    setAccess,
    setApprovalPolicy,
    openSettings,
    compact
  };
  Kind kind = Kind::row;
  std::string text;
  std::optional<std::string> symbol;
  bool checked = false;
  bool enabled = true;
  Action action = Action::none;
  // The id the action sends.
  std::string value;

  friend bool operator==(const ChatComposerMenuItem&, const ChatComposerMenuItem&) = default;
};

struct ChatComposerChip {
  std::string symbol;
  std::string title;
  ViewColor foreground;
  ViewColor fill;
  // Clear without one.
  std::optional<ViewColor> border;
  // The plan chip is a button; the others open their menu.
  bool hasMenu = true;
  bool enabled = true;
  std::vector<ChatComposerMenuItem> menu;

  friend bool operator==(const ChatComposerChip&, const ChatComposerChip&) = default;
};

struct ChatComposerControlsState {
  ChatComposerChip model;
  ChatComposerChip effort;
  ChatComposerChip access;
  ChatComposerChip plan;
  // Only once the host reported both token counts of the selected chat.
  std::optional<ChatComposerChip> gauge;
  // "Allow full access for this chat?" is asked.
  bool confirmingFullAccess = false;

  friend bool operator==(const ChatComposerControlsState&,
                         const ChatComposerControlsState&) = default;
};

// The compact controls beside the composer: the selected chat's model,
// effort, access with approval policy, plan mode and context gauge, read
// from the client at each change and edited through it. Full access is
// asked for first. Every control waits for a ready client.
class ChatComposerControlsBar : public std::enable_shared_from_this<ChatComposerControlsBar> {
 public:
  static constexpr std::string_view fullAccess = "danger-full-access";
  static constexpr std::string_view confirmTitle = "Allow full access for this chat?";
  static constexpr std::string_view confirmMessage =
      "Codex can modify files outside this project folder and run unsandboxed commands.";

  struct Fields {
    std::shared_ptr<ChatViewClient> chat;
    // The plan chip's colour while plan mode is on.
    ViewColor accentColor = chatGitBlue;
    // Opens the model settings; without it their menu entries are left out.
    std::function<void()> onOpenModelSettings;
    ChatNumberFormat numbers = ChatNumberFormat::current();
  };

  static std::shared_ptr<ChatComposerControlsBar> create(Fields fields);

  // Called after each change of what state() gives.
  std::function<void()> onChange;

  ChatComposerControlsState state(ColorScheme scheme) const;

  void choose(const ChatComposerMenuItem& item);
  void pressPlan();
  // The confirmation's "Allow" (true) or "Cancel".
  void answerFullAccess(bool allow);

 private:
  explicit ChatComposerControlsBar(Fields fields);
  void changed();

  Fields fields_;
  bool confirmFullAccess_ = false;
  std::shared_ptr<void> observation_;
};

}  // namespace hx
