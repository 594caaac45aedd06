#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/chat_approval.h"
#include "remote/gitviews/chat_view_client.h"

namespace hx {

// A link a tool server asks the person to open: only an http or https URL
// with a host, shown beside the button, so a page is never opened unseen.
struct ChatApprovalLink {
  std::string url;
  std::string host;

  // Nothing for any other URL, or a text that is no URL.
  static std::optional<ChatApprovalLink> from(const std::optional<std::string>& url);
  friend bool operator==(const ChatApprovalLink&, const ChatApprovalLink&) = default;
};

// One button of the card's action row or of the sheet's decision column.
struct ChatApprovalButton {
  enum class Action { openLink, decision, deny, allow, respond };
  Action action = Action::allow;
  std::string label;
  // The decision sent by a decision button.
  std::string decision;
  bool destructive = false;
  bool prominent = false;
  // Answering waits for a ready client; "Open Link" and "Respond…" do not.
  bool enabled = true;

  friend bool operator==(const ChatApprovalButton&, const ChatApprovalButton&) = default;
};

struct ChatApprovalCard {
  std::string symbol;
  std::string title;
  // The tool server's name; nothing without one.
  std::optional<std::string> badge;
  // "$ " and the command, else the approval's detail.
  std::string summary;
  bool summaryIsCommand = false;
  bool isQuestion = false;
  std::optional<ChatApprovalLink> link;
  std::vector<ChatApprovalButton> buttons;

  friend bool operator==(const ChatApprovalCard&, const ChatApprovalCard&) = default;
};

// Stands in for the card when only other chats wait.
struct ChatApprovalHint {
  std::string title;
  std::string waiting;

  friend bool operator==(const ChatApprovalHint&, const ChatApprovalHint&) = default;
};

struct ChatApprovalChoiceRow {
  std::string choice;
  std::string description;
  bool selected = false;

  friend bool operator==(const ChatApprovalChoiceRow&, const ChatApprovalChoiceRow&) = default;
};

// One question of the form, by the first input that applies: a toggle, the
// choice rows (with "Other…" when free text is allowed), or the answer field.
struct ChatApprovalQuestionSection {
  enum class Input { toggle, choices, field };
  std::string id;
  std::string header;
  // The question's text under the header, when it says more than the header.
  std::optional<std::string> text;
  Input input = Input::field;
  std::string toggleLabel;
  bool toggleOn = false;
  std::vector<ChatApprovalChoiceRow> choices;
  // Present when free text is allowed: whether "Other…" is selected.
  std::optional<bool> otherSelected;
  bool showsField = false;
  std::string answer;
  std::string prompt;
  bool secret = false;

  friend bool operator==(const ChatApprovalQuestionSection&,
                         const ChatApprovalQuestionSection&) = default;
};

// The details sheet of the approval opened, as it was at the opening.
struct ChatApprovalSheet {
  Uuid approval;
  std::string title;
  bool isQuestion = false;
  // The toolbar: the cancellation slot, and the confirmation slot if any.
  std::string cancelLabel;
  bool cancelEnabled = true;
  std::optional<std::string> confirmLabel;
  bool confirmEnabled = true;
  // A decision approval's page.
  std::optional<ChatApprovalLink> link;
  std::string detail;
  std::vector<ChatApprovalButton> decisions;
  // A question approval's form: the detail's section title when the detail
  // is not empty, then one section per question.
  std::optional<std::string> detailSection;
  std::vector<ChatApprovalQuestionSection> sections;

  friend bool operator==(const ChatApprovalSheet&, const ChatApprovalSheet&) = default;
};

struct ChatApprovalBarState {
  // At most one of the two.
  std::optional<ChatApprovalCard> card;
  std::optional<ChatApprovalHint> hint;
  std::optional<ChatApprovalSheet> sheet;

  friend bool operator==(const ChatApprovalBarState&, const ChatApprovalBarState&) = default;
};

// The strip over the selected chat's conversation while Codex waits for the
// person: the first pending approval of the chat as a card, else a hint of
// another chat's, else nothing; and the details sheet the card opens. It
// holds no approval of its own: everything is read from the client at each
// change. Answer controls are disabled while the client is not ready, so
// typed answers are never lost to an answer the client would drop; the
// answers are cleared whenever the sheet closes, since they may be secrets.
class ChatApprovalBar : public std::enable_shared_from_this<ChatApprovalBar> {
 public:
  static constexpr std::string_view expandSymbol = "arrow.up.left.and.arrow.down.right";
  static constexpr std::string_view linkSymbol = "arrow.up.right.square";
  static constexpr std::string_view hintSymbol = "exclamationmark.shield.fill";

  struct Fields {
    std::shared_ptr<ChatViewClient> chat;
    // Hands a link the person chose to the system.
    std::function<void(const std::string& url)> openURL;
  };

  static std::shared_ptr<ChatApprovalBar> create(Fields fields);

  // Called after each change of what state() gives.
  std::function<void()> onChange;

  ChatApprovalBarState state() const;
  static std::string_view kindSymbol(ChatApproval::Kind kind);

  // The card's action row, by the button's place in it.
  void pressCardButton(std::size_t index);
  // The expand button and "Respond…": opens the sheet with the defaults.
  void openDetails();
  // The hint's "View".
  void viewOtherChat();

  // The sheet's toolbar and decision column.
  void cancelSheet();
  void confirmSheet();
  void pressSheetDecision(std::size_t index);
  // "Open Authorization URL".
  void openSheetLink();
  // Any other dismissal; sends nothing.
  void closeSheet();

  // The form's inputs, by question id.
  void setToggle(const std::string& question, bool on);
  void chooseChoice(const std::string& question, const std::string& choice);
  void chooseOther(const std::string& question);
  void setAnswer(const std::string& question, const std::string& text);

  const std::map<std::string, std::string>& answers() const { return answers_; }
  const std::set<std::string>& customInputKeys() const { return customInputKeys_; }

 private:
  explicit ChatApprovalBar(Fields fields);
  void clientChanged();
  void changed();
  std::optional<ChatApproval> shown() const;
  void answer(const ChatApproval& approval, const ChatApprovalButton& button);
  ChatApprovalSheet sheet(const ChatApproval& approval) const;

  Fields fields_;
  std::optional<ChatApproval> detail_;
  std::map<std::string, std::string> answers_;
  std::set<std::string> customInputKeys_;
  std::shared_ptr<void> observation_;
};

}  // namespace hx
