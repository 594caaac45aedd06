#pragma once

namespace hx {

class ProjectChatClient;
class SystemPower;

// Tells the chat client when HalvixRemote goes to the background and comes
// back: every window hidden or minimised is the background, one shown again
// the foreground; the system's sleep suspends the application and its wake
// brings it back (to the background again when no window shows). Lives on
// the model's loop; both parts outlive it.
class ChatLifecycle {
 public:
  ChatLifecycle(ProjectChatClient& chat, SystemPower& power);
  ~ChatLifecycle();
  ChatLifecycle(const ChatLifecycle&) = delete;
  ChatLifecycle& operator=(const ChatLifecycle&) = delete;

  // Whether any of the application's windows shows (not hidden, not
  // minimised). The application starts in the foreground.
  void windowsShown(bool shown);
  bool shown() const { return shown_; }

 private:
  ProjectChatClient& chat_;
  SystemPower& power_;
  bool shown_ = true;
};

}  // namespace hx
