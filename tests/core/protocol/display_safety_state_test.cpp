#include "core/protocol/display_safety_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/protocol/connection_fault.h"
#include "tests/support/fault_kind.h"

namespace hx {
namespace {

using State = DisplaySafetyState;
using Fault = ConnectionFault::Kind;

enum class Event { prepare, capturedFrame, confirm, restore };

struct SafetyStep {
  Event event;
  double at = 0;
  std::optional<Fault> fails;  // the fault the step must throw, if any
};

SafetyStep prepare() { return {Event::prepare}; }
SafetyStep restore() { return {Event::restore}; }
SafetyStep frame(double at, std::optional<Fault> fails = {}) { return {Event::capturedFrame, at, fails}; }
SafetyStep confirm(double at, std::optional<Fault> fails = {}) { return {Event::confirm, at, fails}; }

constexpr Fault invalid = Fault::invalidMessage;
constexpr Fault timedOut = Fault::unavailable;

void apply(State& state, const SafetyStep& step) {
  switch (step.event) {
    case Event::prepare:
      return state.prepare();
    case Event::capturedFrame:
      return state.capturedFrame(monotonicAt(step.at));
    case Event::confirm:
      return state.confirm(monotonicAt(step.at));
    case Event::restore:
      return state.restore();
  }
}

struct SafetyCase {
  const char* name;
  std::vector<SafetyStep> steps;
  State::Phase phase;
  // shouldRestore() asked at the given time, after the last step.
  double askedAt;
  bool restore;
};

TEST(DisplaySafetyState, EventSequences) {
  const State::Phase local = State::Local{}, preparing = State::Preparing{},
                     remote = State::Remote{};
  const auto awaiting = [](double deadline) {
    return State::AwaitingConfirmation{monotonicAt(deadline)};
  };
  const SafetyCase cases[] = {
      {"new state", {}, local, 1e9, false},
      {"prepared", {prepare()}, preparing, 1e9, false},
      {"frame opens the window", {prepare(), frame(100)}, awaiting(115), 115, false},
      {"window passed", {prepare(), frame(100)}, awaiting(115), 115.001, true},
      {"confirm at the deadline", {prepare(), frame(100), confirm(115)}, remote, 1e9, false},
      {"confirm inside the window", {prepare(), frame(100), confirm(101)}, remote, 1e9, false},
      {"confirm too late",
       {prepare(), frame(100), confirm(115.001, timedOut)},
       awaiting(115),
       115.001,
       true},
      {"confirm twice",
       {prepare(), frame(100), confirm(101), confirm(102, timedOut)},
       remote,
       200,
       false},
      {"confirm while local", {confirm(0, timedOut)}, local, 1e9, false},
      {"confirm while preparing", {prepare(), confirm(0, timedOut)}, preparing, 1e9, false},
      {"frame while local", {frame(5, invalid)}, local, 1e9, false},
      {"frame while remote",
       {prepare(), frame(0), confirm(1), frame(2, invalid)},
       remote,
       1e9,
       false},
      {"second frame keeps the first deadline",
       {prepare(), frame(100), frame(110, invalid)},
       awaiting(115),
       120,
       true},
      {"prepare drops the deadline", {prepare(), frame(100), prepare()}, preparing, 1e9, false},
      {"fresh window after a new prepare",
       {prepare(), frame(100), prepare(), frame(200)},
       awaiting(215),
       116,
       false},
      {"restore after a missed window", {prepare(), frame(100), restore()}, local, 1e9, false},
      {"restore from remote", {prepare(), frame(0), confirm(1), restore()}, local, 1e9, false},
      {"displays failed to turn off", {prepare(), restore()}, local, 1e9, false},
      {"a second switch after restoring",
       {prepare(), frame(0), restore(), prepare(), frame(50), confirm(65)},
       remote,
       1e9,
       false},
  };
  for (const SafetyCase& c : cases) {
    SCOPED_TRACE(c.name);
    State state;
    for (const SafetyStep& step : c.steps) {
      if (!step.fails) {
        EXPECT_NO_THROW(apply(state, step));
        continue;
      }
      const State before = state;
      const auto fault = test::thrownFault([&] { apply(state, step); });
      ASSERT_TRUE(fault) << "step at " << step.at << " did not fail";
      EXPECT_EQ(fault->kind(), *step.fails);
      if (fault->kind() == timedOut) {
        EXPECT_STREQ(fault->what(), "Display confirmation timed out.");
      }
      EXPECT_EQ(state, before) << "a refused step changed the phase";
    }
    EXPECT_EQ(state.phase(), c.phase);
    const State asked = state;
    EXPECT_EQ(state.shouldRestore(monotonicAt(c.askedAt)), c.restore);
    EXPECT_EQ(state, asked);
  }
}

}  // namespace
}  // namespace hx
