#include "remote/chatviews/chat_approval_bar.h"

#include <algorithm>
#include <utility>

#include "core/codec/unicode_text.h"
#include "core/codec/url.h"

namespace hx {
namespace {

bool isQuestionApproval(const ChatApproval& approval) {
  return approval.questions && !approval.questions->empty();
}

bool hasDecisions(const ChatApproval& approval) {
  return approval.decisions && !approval.decisions->empty();
}

const ChatApproval::DecisionOption* firstDestructive(const ChatApproval& approval) {
  if (!approval.decisions) return nullptr;
  const auto found =
      std::ranges::find(*approval.decisions, true, &ChatApproval::DecisionOption::destructive);
  return found == approval.decisions->end() ? nullptr : &*found;
}

std::optional<ChatApprovalLink> approvalLink(const ChatApproval& approval) {
  if (approval.kind != ChatApproval::Kind::elicitationURL) return std::nullopt;
  return ChatApprovalLink::from(approval.url);
}

ChatApprovalButton decisionButton(const ChatApproval::DecisionOption& option, bool ready) {
  return {.action = ChatApprovalButton::Action::decision,
          .label = option.label,
          .decision = option.id,
          .destructive = option.destructive,
          .prominent = true,
          .enabled = ready};
}

std::vector<ChatApprovalButton> cardButtons(const ChatApproval& approval, bool ready) {
  using Action = ChatApprovalButton::Action;
  std::vector<ChatApprovalButton> buttons;
  if (isQuestionApproval(approval)) {
    if (const auto* destructive = firstDestructive(approval)) {
      ChatApprovalButton button = decisionButton(*destructive, ready);
      button.prominent = false;
      buttons.push_back(std::move(button));
    }
    buttons.push_back({.action = Action::respond, .label = "Respond…", .prominent = true});
    return buttons;
  }
  if (approvalLink(approval)) buttons.push_back({.action = Action::openLink, .label = "Open Link"});
  if (hasDecisions(approval)) {
    for (const auto& option : *approval.decisions) buttons.push_back(decisionButton(option, ready));
    return buttons;
  }
  buttons.push_back(
      {.action = Action::deny, .label = "Deny", .destructive = true, .enabled = ready});
  buttons.push_back(
      {.action = Action::allow, .label = "Allow", .prominent = true, .enabled = ready});
  return buttons;
}

ChatApprovalQuestionSection questionSection(const ChatApproval::QuestionItem& question,
                                            const std::map<std::string, std::string>& answers,
                                            const std::set<std::string>& customInputKeys) {
  using Input = ChatApprovalQuestionSection::Input;
  const auto found = answers.find(question.id);
  const std::string answer = found == answers.end() ? std::string() : found->second;
  const bool custom = customInputKeys.contains(question.id);
  ChatApprovalQuestionSection section{
      .id = question.id,
      .header = question.header.empty() ? question.text : question.header,
      .answer = answer,
      .prompt = question.placeholder.empty() ? "Type an answer…" : question.placeholder,
      .secret = question.isSecret};
  if (!question.text.empty() && question.text != question.header) section.text = question.text;
  if (question.isBoolean) {
    section.input = Input::toggle;
    section.toggleLabel = question.header.empty() ? "Enable" : question.header;
    section.toggleOn = Unicode::lowercased(answer) == "true";
    return section;
  }
  if (question.choices.empty()) {
    section.showsField = true;
    return section;
  }
  section.input = Input::choices;
  for (const std::string& choice : question.choices) {
    const auto detail =
        std::ranges::find(question.choiceDetails, choice, &ChatApproval::ChoiceOption::label);
    section.choices.push_back(
        {.choice = choice,
         .description = detail == question.choiceDetails.end() ? "" : detail->description,
         .selected = !custom && answer == choice});
  }
  if (question.allowCustomInput) {
    section.otherSelected = custom;
    section.showsField = custom;
  }
  return section;
}

const ChatApproval::QuestionItem* findQuestion(const std::optional<ChatApproval>& approval,
                                               const std::string& id) {
  if (!approval || !approval->questions) return nullptr;
  const auto found = std::ranges::find(*approval->questions, id, &ChatApproval::QuestionItem::id);
  return found == approval->questions->end() ? nullptr : &*found;
}

}  // namespace

std::optional<ChatApprovalLink> ChatApprovalLink::from(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  const auto parsed = Url::parse(*url);
  if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
  const std::string scheme = Unicode::lowercased(parsed->scheme);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return ChatApprovalLink{*url, *parsed->host};
}

std::shared_ptr<ChatApprovalBar> ChatApprovalBar::create(Fields fields) {
  std::shared_ptr<ChatApprovalBar> bar(new ChatApprovalBar(std::move(fields)));
  bar->observation_ = bar->fields_.chat->observe([weak = bar->weak_from_this()] {
    if (const auto self = weak.lock()) self->clientChanged();
  });
  return bar;
}

ChatApprovalBar::ChatApprovalBar(Fields fields) : fields_(std::move(fields)) {}

std::string_view ChatApprovalBar::kindSymbol(ChatApproval::Kind kind) {
  using K = ChatApproval::Kind;
  switch (kind) {
    case K::commandExecution:
      return "terminal.fill";
    case K::fileChange:
      return "doc.badge.gearshape.fill";
    case K::permissions:
      return "lock.shield.fill";
    case K::userInput:
    case K::elicitationForm:
      return "questionmark.bubble.fill";
    case K::elicitationURL:
      return "safari.fill";
    case K::policyAmendment:
      return "checkmark.shield.fill";
  }
  return "terminal.fill";
}

std::optional<ChatApproval> ChatApprovalBar::shown() const {
  const auto current = fields_.chat->currentApprovals();
  if (current.empty()) return std::nullopt;
  return current.front();
}

ChatApprovalBarState ChatApprovalBar::state() const {
  ChatApprovalBarState state;
  const bool ready = fields_.chat->ready();
  if (const auto approval = shown()) {
    ChatApprovalCard card{.symbol = std::string(kindSymbol(approval->kind)),
                          .title = approval->title,
                          .isQuestion = isQuestionApproval(*approval),
                          .link = approvalLink(*approval),
                          .buttons = cardButtons(*approval, ready)};
    if (approval->serverName && !approval->serverName->empty()) card.badge = approval->serverName;
    if (approval->command && !approval->command->empty()) {
      card.summary = "$ " + *approval->command;
      card.summaryIsCommand = true;
    } else {
      card.summary = approval->detail;
    }
    state.card = std::move(card);
  } else if (const auto others = fields_.chat->approvalsInOtherChats(); !others.empty()) {
    const ChatApproval& first = others.front();
    state.hint = ChatApprovalHint{
        .title = first.title,
        .waiting = "Waiting in " + (first.threadTitle ? *first.threadTitle : "another chat")};
  }
  if (detail_) state.sheet = sheet(*detail_);
  return state;
}

ChatApprovalSheet ChatApprovalBar::sheet(const ChatApproval& approval) const {
  const bool ready = fields_.chat->ready();
  ChatApprovalSheet sheet{
      .approval = approval.id, .title = approval.title, .isQuestion = isQuestionApproval(approval)};
  if (sheet.isQuestion) {
    sheet.cancelLabel = "Cancel";
    sheet.cancelEnabled = ready;
    sheet.confirmLabel = "Submit";
    sheet.confirmEnabled = ready;
    if (!approval.detail.empty()) sheet.detailSection = approval.serverName.value_or("Details");
    sheet.detail = approval.detail;
    for (const auto& question : *approval.questions)
      sheet.sections.push_back(questionSection(question, answers_, customInputKeys_));
    return sheet;
  }
  sheet.link = approvalLink(approval);
  sheet.detail = approval.detail;
  if (hasDecisions(approval)) {
    sheet.cancelLabel = "Close";
    for (const auto& option : *approval.decisions)
      sheet.decisions.push_back(decisionButton(option, ready));
    return sheet;
  }
  sheet.cancelLabel = "Deny";
  sheet.cancelEnabled = ready;
  sheet.confirmLabel = "Allow";
  sheet.confirmEnabled = ready;
  return sheet;
}

void ChatApprovalBar::answer(const ChatApproval& approval, const ChatApprovalButton& button) {
  using Action = ChatApprovalButton::Action;
  switch (button.action) {
    case Action::openLink:
      if (const auto link = approvalLink(approval); link && fields_.openURL)
        fields_.openURL(link->url);
      return;
    case Action::decision:
      fields_.chat->answerApproval(approval, button.decision, !button.destructive, std::nullopt);
      return;
    case Action::deny:
      fields_.chat->answerApproval(approval, false);
      return;
    case Action::allow:
      fields_.chat->answerApproval(approval, true);
      return;
    case Action::respond:
      openDetails();
      return;
  }
}

void ChatApprovalBar::pressCardButton(std::size_t index) {
  const auto approval = shown();
  if (!approval) return;
  const auto buttons = cardButtons(*approval, fields_.chat->ready());
  if (index >= buttons.size() || !buttons[index].enabled) return;
  answer(*approval, buttons[index]);
}

void ChatApprovalBar::openDetails() {
  const auto approval = shown();
  if (!approval) return;
  answers_.clear();
  if (approval->questions) {
    for (const auto& question : *approval->questions) {
      answers_[question.id] =
          question.isBoolean
              ? (Unicode::lowercased(question.placeholder) == "true" ? "true" : "false")
              : question.placeholder;
    }
  }
  customInputKeys_.clear();
  detail_ = approval;
  changed();
}

void ChatApprovalBar::viewOtherChat() {
  if (shown()) return;
  const auto others = fields_.chat->approvalsInOtherChats();
  if (!others.empty()) fields_.chat->openApprovalChat(others.front());
}

void ChatApprovalBar::cancelSheet() {
  if (!detail_) return;
  const ChatApproval approval = *detail_;
  if (isQuestionApproval(approval)) {
    if (!fields_.chat->ready()) return;
    const auto* destructive = firstDestructive(approval);
    fields_.chat->answerApproval(approval, destructive ? destructive->id : "decline", false,
                                 std::nullopt);
  } else if (!hasDecisions(approval)) {
    if (!fields_.chat->ready()) return;
    fields_.chat->answerApproval(approval, false);
  }
  closeSheet();
}

void ChatApprovalBar::confirmSheet() {
  if (!detail_ || hasDecisions(*detail_) || !fields_.chat->ready()) return;
  const ChatApproval approval = *detail_;
  if (isQuestionApproval(approval)) {
    const auto answers = answers_;
    fields_.chat->answerApproval(approval, std::string("accept"), true, answers);
  } else {
    fields_.chat->answerApproval(approval, true);
  }
  closeSheet();
}

void ChatApprovalBar::pressSheetDecision(std::size_t index) {
  if (!detail_ || isQuestionApproval(*detail_) || !fields_.chat->ready()) return;
  const ChatApproval approval = *detail_;
  if (!approval.decisions || index >= approval.decisions->size()) return;
  answer(approval, decisionButton((*approval.decisions)[index], true));
  closeSheet();
}

void ChatApprovalBar::openSheetLink() {
  if (!detail_) return;
  if (const auto link = approvalLink(*detail_); link && fields_.openURL) fields_.openURL(link->url);
}

void ChatApprovalBar::closeSheet() {
  if (!detail_) return;
  detail_.reset();
  answers_.clear();
  customInputKeys_.clear();
  changed();
}

void ChatApprovalBar::setToggle(const std::string& question, bool on) {
  if (!findQuestion(detail_, question)) return;
  answers_[question] = on ? "true" : "false";
  changed();
}

void ChatApprovalBar::chooseChoice(const std::string& question, const std::string& choice) {
  if (!findQuestion(detail_, question)) return;
  customInputKeys_.erase(question);
  answers_[question] = choice;
  changed();
}

void ChatApprovalBar::chooseOther(const std::string& question) {
  const auto* item = findQuestion(detail_, question);
  if (!item) return;
  customInputKeys_.insert(question);
  std::string& answer = answers_[question];
  if (std::ranges::find(item->choices, answer) != item->choices.end()) answer.clear();
  changed();
}

void ChatApprovalBar::setAnswer(const std::string& question, const std::string& text) {
  if (!findQuestion(detail_, question)) return;
  answers_[question] = text;
  changed();
}

void ChatApprovalBar::clientChanged() {
  if (detail_) {
    const auto all = fields_.chat->approvals();
    if (std::ranges::find(all, detail_->id, &ChatApproval::id) == all.end()) {
      detail_.reset();
      answers_.clear();
      customInputKeys_.clear();
    }
  }
  changed();
}

void ChatApprovalBar::changed() {
  if (onChange) onChange();
}

}  // namespace hx
