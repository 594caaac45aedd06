#include "remote/chatviews/chat_thread_goal_banner.h"

namespace hx {

ChatThreadGoalBannerState ChatThreadGoalBanner::state() const {
  ChatThreadGoalBannerState state{.planBadge = isPlanMode,
                                  .exitPlan = isPlanMode && onExitPlan != nullptr};
  if (!goalText.empty()) {
    state.goal = ChatThreadGoalLine{.text = goalText, .clears = onClearGoal != nullptr};
    if (goalStatus && !goalStatus->empty()) state.goal->status = goalStatus;
  }
  return state;
}

void ChatThreadGoalBanner::clearGoal() const {
  if (!goalText.empty() && onClearGoal) onClearGoal();
}

void ChatThreadGoalBanner::exitPlan() const {
  if (isPlanMode && onExitPlan) onExitPlan();
}

}  // namespace hx
