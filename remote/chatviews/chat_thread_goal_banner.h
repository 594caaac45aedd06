#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hx {

// The goal's part of the banner.
struct ChatThreadGoalLine {
  std::string text;
  // Shown only when it has text.
  std::optional<std::string> status;
  bool clears = false;

  friend bool operator==(const ChatThreadGoalLine&, const ChatThreadGoalLine&) = default;
};

// What the banner draws; with neither badge nor goal only its background and
// divider.
struct ChatThreadGoalBannerState {
  bool planBadge = false;
  bool exitPlan = false;
  std::optional<ChatThreadGoalLine> goal;

  friend bool operator==(const ChatThreadGoalBannerState&,
                         const ChatThreadGoalBannerState&) = default;
};

// A thread's plan mode and goal, as the chat screen hands them over; its
// presses go to the screen's closures.
struct ChatThreadGoalBanner {
  static constexpr std::string_view planModeTitle = "Plan mode";
  static constexpr std::string_view exitPlanTitle = "Exit plan";

  // Empty: no goal.
  std::string goalText;
  std::optional<std::string> goalStatus;
  bool isPlanMode = false;
  // Unset: no clear button.
  std::function<void()> onClearGoal;
  // Unset: no "Exit plan".
  std::function<void()> onExitPlan;

  ChatThreadGoalBannerState state() const;
  void clearGoal() const;
  void exitPlan() const;
};

}  // namespace hx
