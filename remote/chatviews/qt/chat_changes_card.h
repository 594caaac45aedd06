#pragma once

#include <QDialog>
#include <QWidget>
#include <functional>
#include <optional>

#include "remote/chatviews/chat_changes_button.h"
#include "remote/gitviews/qt/chat_diff_panel.h"

namespace hx {

class WrapToggle;

// The "Changes" sheet: the change set in a diff viewer, "Close" and the wrap
// toggle. Any dismissal closes it through `close`.
class ChatChangesSheet : public QDialog {
 public:
  ChatChangesSheet(std::function<void()> close, std::function<void()> toggleWrapLines,
                   ChatDiffPanel::Actions viewer, QWidget* parent);

  void setState(const ChatChangesButtonState& card, const ChatDiffViewState& viewer);
  ChatDiffPanel* panel() const { return panel_; }

  void reject() override;

 private:
  std::function<void()> close_;
  WrapToggle* toggle_;
  ChatDiffPanel* panel_;
};

// The card that stands in the chat for a change set, as a row: the card at
// the leading edge with at least 52 points free after it. Pressing it asks
// to open the sheet; the sheet is there while the state says it is open,
// new at each opening.
class ChatChangesCard : public QWidget {
 public:
  struct Actions {
    std::function<void()> open;
    std::function<void()> close;
    std::function<void()> toggleWrapLines;
    ChatDiffPanel::Actions viewer;
  };

  explicit ChatChangesCard(Actions actions, QWidget* parent = nullptr);
  ~ChatChangesCard() override;

  // The viewer's state while the sheet is open.
  void setState(const ChatChangesButtonState& card, const std::optional<ChatDiffViewState>& viewer);
  // The pressable card itself, named "View changes".
  QWidget* card() const;
  ChatChangesSheet* sheet() const { return sheet_; }

 private:
  class Card;
  Actions actions_;
  Card* card_;
  ChatChangesSheet* sheet_ = nullptr;
};

}  // namespace hx
