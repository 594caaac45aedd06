#pragma once

#include <QWidget>
#include <map>
#include <string>

#include "remote/chatviews/chat_queue_strip.h"

class QLabel;
class QVBoxLayout;

namespace hx {

// The queue strip: "Queued (N)" and a row per waiting message, with the
// buttons "Move queued message up" and "Remove queued message". Rows keep
// their widget while their item stays in the queue. Hidden without items.
class ChatQueueStripWidget : public QWidget {
 public:
  explicit ChatQueueStripWidget(QWidget* parent = nullptr);
  ~ChatQueueStripWidget() override;

  void setFields(ChatQueueStripView fields);
  // The row of the item with `id`, none when it is not queued.
  QWidget* row(const std::string& id) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  class Row;
  ChatQueueStripView fields_;
  QLabel* header_;
  QVBoxLayout* rows_;
  std::map<std::string, Row*> byID_;
};

}  // namespace hx
