#pragma once

#include <QDialog>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "remote/chatviews/chat_approval_bar.h"
#include "remote/gitviews/qt/edited_text.h"

class QVBoxLayout;

namespace hx {

// The approval bar's actions, as its owner posts them to the model's loop.
struct ChatApprovalBarActions {
  std::function<void(std::size_t)> pressCardButton;
  std::function<void()> openDetails;
  std::function<void()> viewOtherChat;
  std::function<void()> cancelSheet;
  std::function<void()> confirmSheet;
  std::function<void(std::size_t)> pressSheetDecision;
  std::function<void()> openSheetLink;
  std::function<void()> closeSheet;
  std::function<void(const std::string&, bool)> setToggle;
  std::function<void(const std::string&, const std::string&)> chooseChoice;
  std::function<void(const std::string&)> chooseOther;
  // The token rides with the typed text to the loop (EditedText).
  std::function<void(const std::string&, const std::string&, EditedText::Token)> setAnswer;

  // Every action run on `bar` through `post`.
  static ChatApprovalBarActions on(std::function<void(std::function<void(ChatApprovalBar&)>)> post);
};

// The details sheet: the decision page or the question form, built once per
// opening and then only updated, so typing keeps its place. Any dismissal
// closes it through the actions.
class ChatApprovalSheetDialog : public QDialog {
 public:
  ChatApprovalSheetDialog(const ChatApprovalSheet& sheet, ChatApprovalBarActions actions,
                          QWidget* parent);

  void setState(const ChatApprovalSheet& sheet);
  void reject() override;

 private:
  struct Question;
  void buildDecisionPage(const ChatApprovalSheet& sheet, QVBoxLayout* page);
  void buildForm(const ChatApprovalSheet& sheet, QVBoxLayout* page);

  ChatApprovalBarActions actions_;
  std::map<std::string, std::shared_ptr<Question>> questions_;
  std::vector<QWidget*> decisionButtons_;
  QWidget* cancel_ = nullptr;
  QWidget* confirm_ = nullptr;
};

// The strip over the conversation: the card of the selected chat's first
// approval or the hint of another chat's, and the sheet while one is open.
class ChatApprovalBarView : public QWidget {
 public:
  explicit ChatApprovalBarView(ChatApprovalBarActions actions, QWidget* parent = nullptr);

  void setState(const ChatApprovalBarState& state);
  ChatApprovalSheetDialog* sheet() const { return sheet_; }

  // Hands a web link to the desktop: xdg-open with the URL as its one
  // argument, no shell between.
  static void openLink(const std::string& url);

 private:
  void rebuild();

  ChatApprovalBarActions actions_;
  ChatApprovalBarState state_;
  QWidget* content_ = nullptr;
  ChatApprovalSheetDialog* sheet_ = nullptr;
  Uuid sheetOf_;
};

}  // namespace hx
