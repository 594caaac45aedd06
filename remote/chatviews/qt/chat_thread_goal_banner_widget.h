#pragma once

#include <QWidget>

#include "remote/chatviews/chat_thread_goal_banner.h"

class QLabel;
class QToolButton;

namespace hx {

class ElidedLabel;

// The plan-mode and goal banner: the "Plan mode" badge with "Exit plan", the
// goal with its status and clear button, over the bar material with a
// divider along the bottom.
class ChatThreadGoalBannerWidget : public QWidget {
 public:
  explicit ChatThreadGoalBannerWidget(QWidget* parent = nullptr);

  void setFields(ChatThreadGoalBanner fields);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  class PlanBadge;
  ChatThreadGoalBanner fields_;
  PlanBadge* badge_;
  QToolButton* exitPlan_;
  QLabel* target_;
  ElidedLabel* goal_;
  QLabel* status_;
  QToolButton* clear_;
};

}  // namespace hx
