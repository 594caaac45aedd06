#include "remote/chatviews/chat_queue_strip.h"

namespace hx {

ChatQueueStripState ChatQueueStripView::state() const {
  ChatQueueStripState state;
  if (items.empty()) return state;
  state.header = "Queued (" + std::to_string(items.size()) + ")";
  for (std::size_t index = 0; index < items.size(); ++index) {
    state.rows.push_back({.id = items[index].id,
                          .number = std::to_string(index + 1) + ".",
                          .text = items[index].text,
                          .movesUp = index > 0 && onMoveUp != nullptr});
  }
  return state;
}

void ChatQueueStripView::moveUp(std::size_t index) const {
  if (index > 0 && index < items.size() && onMoveUp) onMoveUp(index);
}

void ChatQueueStripView::remove(std::size_t index) const {
  if (index < items.size() && onDeleteItem) onDeleteItem(items[index]);
}

}  // namespace hx
