#pragma once

#include <QWidget>
#include <functional>

#include "remote/chatviews/chat_composer_controls_bar.h"

class QHBoxLayout;
class QMessageBox;

namespace hx {

// The composer's chips in a sideways-scrolling row: each menu chip opens a
// QMenu of its entries; full access is confirmed in a message box.
class ChatComposerControlsView : public QWidget {
 public:
  struct Actions {
    std::function<void(const ChatComposerMenuItem&)> choose;
    std::function<void()> pressPlan;
    std::function<void(bool)> answerFullAccess;
  };

  explicit ChatComposerControlsView(Actions actions, QWidget* parent = nullptr);

  void setState(const ChatComposerControlsState& state);
  QMessageBox* confirmation() const { return confirmation_; }

 private:
  Actions actions_;
  ChatComposerControlsState state_;
  bool built_ = false;
  QHBoxLayout* row_;
  QMessageBox* confirmation_ = nullptr;
};

}  // namespace hx
