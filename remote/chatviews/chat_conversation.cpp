#include "remote/chatviews/chat_conversation.h"

#include <algorithm>
#include <span>
#include <utility>
#include <variant>

#include "core/protocol/computer_wording.h"

namespace hx {

std::shared_ptr<ChatConversation> ChatConversation::create(EventLoop& loop, Fields fields) {
  std::shared_ptr<ChatConversation> made(new ChatConversation(loop, std::move(fields)));
  const std::weak_ptr<ChatConversation> weak = made;
  const auto changed = [weak] {
    if (const auto self = weak.lock()) self->changed();
  };
  made->approvals_->onChange = changed;
  made->controls_->onChange = changed;
  made->toast_.onChange = changed;
  made->scroll_ = std::make_unique<ChatHistoryScroll>(
      loop, ChatHistoryScroll::Fields{.chat = made->fields_.chat,
                                      .bottomAnchor = std::string(bottomAnchor)});
  made->scroll_->onScroll = [weak](const ChatHistoryScroll::ScrollTarget& target) {
    const auto self = weak.lock();
    if (!self) return;
    self->scrollTarget_ = target;
    ++self->scrollSerial_;
    self->changed();
  };
  made->observation_ = made->fields_.chat->observe([weak] {
    if (const auto self = weak.lock()) self->clientChanged();
  });
  return made;
}

ChatConversation::ChatConversation(EventLoop& loop, Fields fields)
    : loop_(loop),
      fields_(std::move(fields)),
      approvals_(ChatApprovalBar::create({.chat = fields_.chat, .openURL = fields_.openURL})),
      controls_(ChatComposerControlsBar::create({.chat = fields_.chat})),
      header_(fields_.chat),
      toast_(loop, fields_.chat) {}

void ChatConversation::clientChanged() {
  stale_ = true;
  changed();
}

void ChatConversation::changed() {
  if (onChange) onChange();
}

void ChatConversation::setColorScheme(ColorScheme scheme) {
  if (std::exchange(fields_.scheme, scheme) != scheme) changed();
}

void ChatConversation::rebuildTimeline() {
  stale_ = false;
  ChatViewClient& chat = *fields_.chat;
  lines_ = chat.lines();
  liveTurn_.reset();
  if (const auto room = chat.room()) {
    const auto settings = chat.roomSettings();
    if (const auto found = settings.find(*room); found != settings.end()) {
      const auto& turn = found->second.activeTurnID;
      if (turn && !turn->empty()) liveTurn_ = turn;
    }
  }
  timeline_ = ChatTimelineBuilder::build(lines_, std::span<const TimelineVideoItem>{}, liveTurn_,
                                         fields_.calendar, loop_.wallNow());

  // The blocks and cards of the lines still shown stay; the others go.
  const auto expansion = chat.traceExpansion();
  std::map<std::string, std::unique_ptr<ChatTurnTraceViewModel>> traces;
  std::map<std::string, Changes> changes;
  const std::weak_ptr<ChatConversation> weak = weak_from_this();
  for (const ChatTimelineEntry& entry : timeline_) {
    const auto* shown = std::get_if<ChatTimelineEntry::Line>(&entry.value);
    if (shown == nullptr) continue;
    const ChatLine& line = shown->line;
    const std::string id = entry.id();
    if (line.role == "trace" && line.turnTrace) {
      auto& model = traces[id];
      if (const auto kept = traces_.find(id); kept != traces_.end()) {
        model = std::move(kept->second);
        model->onChange = nullptr;
        model->setTrace(*line.turnTrace);
      } else {
        model = std::make_unique<ChatTurnTraceViewModel>(ChatTurnTraceViewModel::Fields{
            .trace = *line.turnTrace, .onToggle = [weak, id] {
              const auto self = weak.lock();
              if (!self) return;
              if (const ChatLine* toggled = self->lineOf(id); toggled && toggled->turnTrace) {
                self->fields_.chat->toggleTraceExpansion(id, *toggled->turnTrace);
              }
            }});
      }
      const auto chosen = expansion.find(id);
      model->setManualExpanded(chosen == expansion.end() ? std::nullopt
                                                         : std::optional(chosen->second));
      model->onChange = [weak] {
        if (const auto self = weak.lock()) self->changed();
      };
    } else if (line.role == "changes") {
      Changes& card = changes[id];
      if (const auto kept = changes_.find(id);
          kept != changes_.end() && kept->second.text == line.text) {
        card = std::move(kept->second);
      } else {
        card.text = line.text;
        card.button = ChatChangesButton::create(loop_, {.line = line, .chat = fields_.chat});
        card.button->onChange = [weak] {
          if (const auto self = weak.lock()) self->changed();
        };
      }
    }
  }
  traces_ = std::move(traces);
  changes_ = std::move(changes);
}

const ChatLine* ChatConversation::lineOf(const std::string& row) {
  if (stale_) rebuildTimeline();
  for (const ChatTimelineEntry& entry : timeline_) {
    if (const auto* shown = std::get_if<ChatTimelineEntry::Line>(&entry.value);
        shown != nullptr && entry.id() == row) {
      return &shown->line;
    }
  }
  return nullptr;
}

ChatChangesButton* ChatConversation::changesOf(const std::string& row) {
  if (stale_) rebuildTimeline();
  const auto found = changes_.find(row);
  return found == changes_.end() ? nullptr : found->second.button.get();
}

ChatConversationRow ChatConversation::rowOf(const ChatTimelineEntry& entry) {
  ChatConversationRow row{.id = entry.id()};
  if (const auto* capsule = std::get_if<ChatTimelineEntry::Capsule>(&entry.value)) {
    row.kind = ChatConversationRow::Kind::capsule;
    row.text = capsule->text;
    row.fromHost = capsule->isFromHost;
    return row;
  }
  const auto& shown = std::get<ChatTimelineEntry::Line>(entry.value);
  const ChatLine& line = shown.line;
  row.role = line.role;
  row.text = line.text;
  row.fromHost = line.origin == MessageOrigin::host;
  row.tail = shown.tail;
  if (shown.tail) row.time = ChatTimelineBuilder::timeLabel(line.date, fields_.calendar);
  row.delivery = line.delivery;
  if (const auto trace = traces_.find(row.id); trace != traces_.end()) {
    row.kind = ChatConversationRow::Kind::trace;
    row.trace = trace->second->state();
  } else if (const auto card = changes_.find(row.id); card != changes_.end()) {
    row.kind = ChatConversationRow::Kind::changes;
    row.changes = card->second.button->state();
    if (const auto& viewer = card->second.button->viewer()) {
      const std::weak_ptr<ChatConversation> weak = weak_from_this();
      viewer->onChange = [weak] {
        if (const auto self = weak.lock()) self->changed();
      };
      row.changesViewer = viewer->state();
    }
  } else if (line.attachment) {
    row.kind = ChatConversationRow::Kind::attachment;
    row.attachmentNames = line.attachment->names;
  }
  return row;
}

ChatConversationState ChatConversation::state() {
  if (stale_) rebuildTimeline();
  ChatConversationState state{.approvals = approvals_->state(),
                              .controls = controls_->state(fields_.scheme),
                              .canSend = fields_.chat->ready() && fields_.chat->room().has_value(),
                              .showsLoadOlder = header_.showsLoadOlder(),
                              .toast = toast_.message(),
                              .queued = fields_.chat->queuedItems(),
                              .scroll = scrollTarget_,
                              .scrollSerial = scrollSerial_};
  if (const auto settings = fields_.chat->currentThreadSettings()) {
    state.goalText = settings->goalText.value_or("");
    state.goalStatus = settings->goalStatus;
  }
  state.planMode = fields_.chat->isPlanMode();
  state.rows.reserve(timeline_.size());
  for (const ChatTimelineEntry& entry : timeline_) {
    // Videos are not kept in a project chat's rooms.
    if (std::holds_alternative<TimelineVideoItem>(entry.value)) continue;
    state.rows.push_back(rowOf(entry));
  }
  const bool codexMissing = fields_.chat->codexMissing();
  if (!state.canSend) {
    state.sendHint = codexMissing              ? std::string(ComputerWording::codexMissing)
                     : !fields_.chat->ready() ? std::string(sendNeedsConnection)
                                              : std::string(sendNeedsChat);
  }
  if (state.rows.empty() && codexMissing) state.emptyNote = std::string(ComputerWording::codexMissing);
  return state;
}

void ChatConversation::pressTrace(const std::string& row) {
  if (stale_) rebuildTimeline();
  if (const auto found = traces_.find(row); found != traces_.end()) found->second->pressHeader();
}

void ChatConversation::pressTraceStep(const std::string& row, const std::string& step) {
  if (stale_) rebuildTimeline();
  if (const auto found = traces_.find(row); found != traces_.end()) found->second->pressStep(step);
}

void ChatConversation::openChanges(const std::string& row) {
  if (ChatChangesButton* card = changesOf(row)) card->open();
}

void ChatConversation::closeChanges(const std::string& row) {
  if (ChatChangesButton* card = changesOf(row)) card->close();
}

void ChatConversation::toggleWrapLines(const std::string& row) {
  if (ChatChangesButton* card = changesOf(row)) card->toggleWrapLines();
}

ChatDiffContent* ChatConversation::changesViewer(const std::string& row) {
  ChatChangesButton* card = changesOf(row);
  return card == nullptr ? nullptr : card->viewer().get();
}

void ChatConversation::openAttachment(const std::string& row) {
  const ChatLine* line = lineOf(row);
  if (line == nullptr || !line->attachment) return;
  spawn(loop_, fields_.chat->openAttachment(line->id), "open chat attachment");
}

bool ChatConversation::send(const std::string& text) { return fields_.chat->sendText(text, false); }

void ChatConversation::loadOlder() { header_.loadOlder(); }

void ChatConversation::tapToast() { toast_.tap(); }

void ChatConversation::removeQueued(const std::string& id) {
  const auto queued = fields_.chat->queuedItems();
  if (std::ranges::find(queued, id, &ChatQueuedSubmissionItem::id) == queued.end()) return;
  fields_.chat->sendQueueAction(
      {.action = ChatQueueActionRequest::Action::remove, .submissionID = id});
}

void ChatConversation::moveQueuedUp(std::size_t index) {
  const auto queued = fields_.chat->queuedItems();
  if (index == 0 || index >= queued.size()) return;
  std::vector<std::string> order;
  order.reserve(queued.size());
  for (const ChatQueuedSubmissionItem& item : queued) order.push_back(item.id);
  std::swap(order[index - 1], order[index]);
  fields_.chat->sendQueueAction(
      {.action = ChatQueueActionRequest::Action::reorder, .orderedIDs = std::move(order)});
}

void ChatConversation::clearGoal() {
  fields_.chat->sendSlashAction({.command = ChatSlashActionRequest::Command::goalClear});
}

void ChatConversation::exitPlan() { fields_.chat->setPlanMode(false); }

}  // namespace hx
