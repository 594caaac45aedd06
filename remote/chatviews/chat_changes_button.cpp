#include "remote/chatviews/chat_changes_button.h"

#include <utility>

namespace hx {

std::shared_ptr<ChatChangesButton> ChatChangesButton::create(EventLoop& loop, Fields fields) {
  return std::shared_ptr<ChatChangesButton>(new ChatChangesButton(loop, std::move(fields)));
}

ChatChangesButton::ChatChangesButton(EventLoop& loop, Fields fields)
    : loop_(loop),
      fields_(std::move(fields)),
      document_(GitDiffDocument::parse(fields_.line.text)) {}

void ChatChangesButton::changed() {
  if (onChange) onChange();
}

void ChatChangesButton::open() {
  if (viewer_) return;
  if (fields_.onBeforeOpen && !fields_.onBeforeOpen()) return;
  // No scope of its own: the viewer's file requests follow the selected chat.
  viewer_ = ChatDiffContent::create(loop_, {.patch = fields_.line.text,
                                            .wrapLines = wrapLines_,
                                            .chat = fields_.chat,
                                            .onReviewSent = [weak = weak_from_this()] {
                                              if (const auto self = weak.lock()) self->close();
                                            }});
  if (fields_.chat) {
    observation_ = fields_.chat->observe([weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->changed();
    });
  }
  changed();
}

void ChatChangesButton::close() {
  if (!viewer_) return;
  viewer_.reset();
  observation_.reset();
  changed();
}

void ChatChangesButton::toggleWrapLines() {
  wrapLines_ = !wrapLines_;
  if (viewer_) viewer_->setWrapLines(wrapLines_);
  changed();
}

ChatChangesButtonState ChatChangesButton::state() const {
  ChatChangesButtonState state;
  state.totals = diffCountLabels(document_.totalAdded, document_.totalRemoved);
  for (const GitDiffDocument::FileSection& section : document_.files) {
    if (state.files.size() == listedFiles) break;
    state.files.push_back(
        {section.id, section.fileName(), diffCountLabels(section.added, section.removed)});
  }
  if (document_.files.size() > listedFiles)
    state.moreText = "+" + std::to_string(document_.files.size() - listedFiles) + " more";
  state.opened = viewer_ != nullptr;
  state.wrapLines = wrapLines_;
  return state;
}

}  // namespace hx
