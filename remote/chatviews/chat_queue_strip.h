#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/chat_queue.h"

namespace hx {

// One row of the queue strip, identified by its item's id.
struct ChatQueueStripRow {
  std::string id;
  // The place in the queue from 1, as "1.".
  std::string number;
  std::string text;
  bool movesUp = false;

  friend bool operator==(const ChatQueueStripRow&, const ChatQueueStripRow&) = default;
};

// What the strip draws; no rows: the strip takes no space.
struct ChatQueueStripState {
  // "Queued (N)".
  std::string header;
  std::vector<ChatQueueStripRow> rows;

  friend bool operator==(const ChatQueueStripState&, const ChatQueueStripState&) = default;
};

// The messages waiting in a thread's submission queue, as the chat screen
// hands them over. The strip keeps nothing of its own: every press goes to
// the screen's closures, which answer with new fields.
struct ChatQueueStripView {
  static constexpr std::string_view moveUpName = "Move queued message up";
  static constexpr std::string_view removeName = "Remove queued message";

  std::vector<ChatQueuedSubmissionItem> items;
  // Kept for the screen; no control of the strip calls it.
  std::function<void(const ChatQueuedSubmissionItem&)> onSteerItem;
  std::function<void(const ChatQueuedSubmissionItem&)> onDeleteItem;
  // Unset: no row offers to move up.
  std::function<void(std::size_t index)> onMoveUp;

  ChatQueueStripState state() const;
  // The row's buttons; a row the state does not offer does nothing.
  void moveUp(std::size_t index) const;
  void remove(std::size_t index) const;
};

}  // namespace hx
