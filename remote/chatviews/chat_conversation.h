#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/chat_calendar.h"
#include "core/chat/chat_line.h"
#include "core/chat/chat_queue.h"
#include "core/chat/chat_timeline.h"
#include "platform/runtime/event_loop.h"
#include "remote/chatviews/chat_approval_bar.h"
#include "remote/chatviews/chat_changes_button.h"
#include "remote/chatviews/chat_composer_controls_bar.h"
#include "remote/chatviews/chat_history_header.h"
#include "remote/chatviews/chat_history_scroll.h"
#include "remote/chatviews/chat_toast_modifier.h"
#include "remote/chatviews/chat_turn_trace_view_model.h"
#include "remote/gitviews/chat_diff_content.h"
#include "remote/gitviews/chat_view_client.h"
#include "remote/gitviews/view_look.h"

namespace hx {

// One row of the conversation, in timeline order.
struct ChatConversationRow {
  // A capsule is a day separator or the time a turn of the computer began;
  // text rows are every line that is not a trace, a change set or files.
  enum class Kind { capsule, text, trace, changes, attachment };
  Kind kind = Kind::text;
  // The timeline entry's id, the same from one state to the next.
  std::string id;
  // The line's role ("user", "assistant", …); empty for a capsule.
  std::string role;
  // The capsule's label, the line's text or the files' caption, as plain text.
  std::string text;
  bool fromHost = false;
  // The last line of a group the view draws together.
  bool tail = true;
  // The line's clock time ("09:05"), on the last line of a group.
  std::optional<std::string> time;
  std::optional<ChatDeliveryState> delivery;
  // The files of an attachment line, by name.
  std::vector<std::string> attachmentNames;
  std::optional<ChatTurnTraceViewState> trace;
  std::optional<ChatChangesButtonState> changes;
  // The changes sheet's viewer while it is open.
  std::optional<ChatDiffViewState> changesViewer;

  friend bool operator==(const ChatConversationRow&, const ChatConversationRow&) = default;
};

struct ChatConversationState {
  std::vector<ChatConversationRow> rows;
  ChatApprovalBarState approvals;
  ChatComposerControlsState controls;
  // The composer's text can go: the client is ready and a chat is selected.
  bool canSend = false;
  // Why it cannot, for the disabled "Send".
  std::optional<std::string> sendHint;
  // Shown where the lines would be while there are none.
  std::optional<std::string> emptyNote;
  // "Load older" over the rows.
  bool showsLoadOlder = false;
  std::optional<std::string> toast;
  // The queue strip's and the goal banner's fields, without their presses.
  std::vector<ChatQueuedSubmissionItem> queued;
  std::string goalText;
  std::optional<std::string> goalStatus;
  bool planMode = false;
  // The newest scroll the history asked for; the serial moves with each, so
  // the view carries out every one once.
  std::optional<ChatHistoryScroll::ScrollTarget> scroll;
  std::uint64_t scrollSerial = 0;

  friend bool operator==(const ChatConversationState&, const ChatConversationState&) = default;
};

// The selected chat's conversation on the model's loop: the room's lines
// through the timeline (day separators, turn times, finished turns folded,
// the running one unfolded) as rows, each trace with its block's view-model
// and each change set with its card's, and the approval bar and composer
// controls over and under them; the history's scrolling and "Load older",
// the toast, the queued messages and the plan and goal banner. Every action
// of the widgets arrives here and goes to the client.
class ChatConversation : public std::enable_shared_from_this<ChatConversation> {
 public:
  struct Fields {
    std::shared_ptr<ChatViewClient> chat;
    // Decides days and clock times; the person's own in the program.
    ChatCalendar calendar = ChatCalendar::current();
    ColorScheme scheme = ColorScheme::light;
    // Hands a link of an approval to the desktop.
    std::function<void(const std::string& url)> openURL;
  };

  // The object name of the view after the last row, where the tail is.
  static constexpr std::string_view bottomAnchor = "chatConversationEnd";
  // Why "Send" is disabled, when the computer has its Codex.
  static constexpr std::string_view sendNeedsConnection = "Connect to the computer to send.";
  static constexpr std::string_view sendNeedsChat = "Choose or start a chat to send.";

  static std::shared_ptr<ChatConversation> create(EventLoop& loop, Fields fields);
  ChatConversation(const ChatConversation&) = delete;
  ChatConversation& operator=(const ChatConversation&) = delete;

  // Called after each change of what state() gives.
  std::function<void()> onChange;

  // Rebuilds the timeline only when the client's lines changed.
  ChatConversationState state();

  ChatApprovalBar& approvalBar() { return *approvals_; }
  ChatComposerControlsBar& controls() { return *controls_; }
  ChatHistoryScroll& historyScroll() { return *scroll_; }
  void setColorScheme(ColorScheme scheme);

  // A trace row's header and step presses, by the row's id.
  void pressTrace(const std::string& row);
  void pressTraceStep(const std::string& row, const std::string& step);
  // A changes row's card, its sheet's dismissal and wrap toggle; its viewer
  // while the sheet is open, else null.
  void openChanges(const std::string& row);
  void closeChanges(const std::string& row);
  void toggleWrapLines(const std::string& row);
  ChatDiffContent* changesViewer(const std::string& row);
  // An attachment row's press: its files are fetched and opened.
  void openAttachment(const std::string& row);
  // The composer's "Send"; false when the client did not take the text.
  bool send(const std::string& text);
  void loadOlder();
  void tapToast();
  // A queued message's buttons; one no longer queued is left alone.
  void removeQueued(const std::string& id);
  void moveQueuedUp(std::size_t index);
  void clearGoal();
  void exitPlan();

 private:
  ChatConversation(EventLoop& loop, Fields fields);
  void clientChanged();
  void changed();
  void rebuildTimeline();
  // The row's line or card as the client's newest lines show them.
  const ChatLine* lineOf(const std::string& row);
  ChatChangesButton* changesOf(const std::string& row);
  ChatConversationRow rowOf(const ChatTimelineEntry& entry);

  EventLoop& loop_;
  Fields fields_;
  std::shared_ptr<ChatApprovalBar> approvals_;
  std::shared_ptr<ChatComposerControlsBar> controls_;
  ChatHistoryHeader header_;
  ChatToastModifier toast_;
  std::unique_ptr<ChatHistoryScroll> scroll_;
  std::optional<ChatHistoryScroll::ScrollTarget> scrollTarget_;
  std::uint64_t scrollSerial_ = 0;
  std::vector<ChatLine> lines_;
  std::optional<std::string> liveTurn_;
  std::vector<ChatTimelineEntry> timeline_;
  bool stale_ = true;
  // By row id, kept while their line is shown so expansion and open sheets
  // survive new lines.
  std::map<std::string, std::unique_ptr<ChatTurnTraceViewModel>> traces_;
  struct Changes {
    std::string text;
    std::shared_ptr<ChatChangesButton> button;
  };
  std::map<std::string, Changes> changes_;
  std::shared_ptr<void> observation_;
};

}  // namespace hx
