// Timed touch sequences and the actions they must produce.
#include "core/media/trackpad_gesture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace hx {
namespace {

using Actions = std::vector<TrackpadAction>;
using Touches = TrackpadGesture::Touches;
using Lifted = std::set<TrackpadGesture::TouchID>;

TrackpadAction Down(std::int64_t index, std::int64_t clicks) {
  return TrackpadAction::Button{index, true, clicks};
}
TrackpadAction Up(std::int64_t index, std::int64_t clicks) {
  return TrackpadAction::Button{index, false, clicks};
}
TrackpadAction Move(double dx, double dy, double elapsed) {
  return TrackpadAction::Move{{dx, dy}, elapsed};
}
TrackpadAction Scroll(double x, double y, std::int64_t phase) {
  return TrackpadAction::Scroll{{x, y}, phase};
}
TrackpadAction Momentum(double x, double y) { return TrackpadAction::Momentum{{x, y}}; }
const TrackpadAction Feedback = TrackpadAction::Feedback{};
const Actions Tap{Down(0, 1), Up(0, 1), Feedback};
const Actions SecondaryTap{Down(1, 1), Up(1, 1), Feedback};

struct GestureStep {
  enum Kind { begin, update, end, advance, cancel } kind;
  double time = 0;
  Touches touches;
  Lifted lifted;
  Actions expected;
};
GestureStep Begin(double t, Touches touches, Actions expected = {}) {
  return {GestureStep::begin, t, std::move(touches), {}, std::move(expected)};
}
GestureStep Update(double t, Touches touches, Actions expected = {}) {
  return {GestureStep::update, t, std::move(touches), {}, std::move(expected)};
}
GestureStep End(double t, Lifted lifted, Actions expected = {}) {
  return {GestureStep::end, t, {}, std::move(lifted), std::move(expected)};
}
GestureStep Advance(double t, Actions expected = {}) {
  return {GestureStep::advance, t, {}, {}, std::move(expected)};
}
GestureStep Cancel(Actions expected = {}) { return {GestureStep::cancel, 0, {}, {}, std::move(expected)}; }

bool near(double a, double b) { return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b)); }
bool near(TrackpadPoint a, TrackpadPoint b) { return near(a.x, b.x) && near(a.y, b.y); }

bool near(const TrackpadAction& a, const TrackpadAction& b) {
  if (a.value.index() != b.value.index()) return false;
  if (auto* m = a.get<TrackpadAction::Move>()) {
    auto* n = b.get<TrackpadAction::Move>();
    return near(m->delta, n->delta) && near(m->elapsed, n->elapsed);
  }
  if (auto* s = a.get<TrackpadAction::Scroll>()) {
    auto* t = b.get<TrackpadAction::Scroll>();
    return near(s->amount, t->amount) && s->phase == t->phase;
  }
  if (auto* m = a.get<TrackpadAction::Momentum>()) {
    return near(m->velocity, b.get<TrackpadAction::Momentum>()->velocity);
  }
  return a == b;
}

std::string describe(const Actions& actions) {
  std::ostringstream out;
  out.precision(17);
  out << "[";
  for (const auto& a : actions) {
    out << " " << a.caseName();
    if (auto* m = a.get<TrackpadAction::Move>()) {
      out << "(" << m->delta.x << "," << m->delta.y << " in " << m->elapsed << ")";
    } else if (auto* b = a.get<TrackpadAction::Button>()) {
      out << "(" << b->index << (b->down ? " down " : " up ") << b->clicks << ")";
    } else if (auto* s = a.get<TrackpadAction::Scroll>()) {
      out << "(" << s->amount.x << "," << s->amount.y << " phase " << s->phase << ")";
    } else if (auto* v = a.get<TrackpadAction::Momentum>()) {
      out << "(" << v->velocity.x << "," << v->velocity.y << ")";
    }
  }
  out << " ]";
  return out.str();
}

struct GestureCase {
  std::string_view name;
  std::vector<GestureStep> steps;
  bool tapToClick = true;
  bool longPressToDrag = true;
  bool naturalScrolling = true;
};

Actions run(TrackpadGesture& g, const GestureStep& s) {
  switch (s.kind) {
    case GestureStep::begin:
      return g.begin(s.touches, monotonicAt(s.time));
    case GestureStep::update:
      return g.update(s.touches, monotonicAt(s.time));
    case GestureStep::end:
      return g.end(s.lifted, monotonicAt(s.time));
    case GestureStep::advance:
      return g.advance(monotonicAt(s.time));
    case GestureStep::cancel:
      return g.cancel();
  }
  return {};
}

void play(const GestureCase& c) {
  TrackpadGesture g;
  g.tapToClick = c.tapToClick;
  g.longPressToDrag = c.longPressToDrag;
  g.naturalScrolling = c.naturalScrolling;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const GestureStep& s = c.steps[i];
    const Actions actual = run(g, s);
    const bool same = actual.size() == s.expected.size() &&
                      std::equal(actual.begin(), actual.end(), s.expected.begin(),
                                 [](const auto& a, const auto& b) { return near(a, b); });
    EXPECT_TRUE(same) << c.name << ", step " << i << " at " << s.time << ":\n  got      "
                      << describe(actual) << "\n  expected " << describe(s.expected);
  }
}

// Two fingers 20 points apart on a line, moved together by (dx, dy).
Touches pair(double dx, double dy) { return {{1, {0 + dx, dy}}, {2, {20 + dx, dy}}}; }

TEST(TrackpadGesture, OneFinger) {
  const GestureCase cases[] = {
      {"a tap is remembered; a touch 0.25 s later, 20 points away, drags with two clicks",
       {Begin(0, {{1, {100, 100}}}), Update(0.1, {{1, {103, 104}}}, {Move(3, 4, 0.1)}),
        End(0.2, {1}, Tap), Begin(0.45, {{2, {120, 100}}}, {Down(0, 2), Feedback}),
        Update(0.5, {{2, {125, 100}}}, {Move(5, 0, 0.05)}), End(0.6, {2}, {Up(0, 2)})}},
      {"a lift 0.35 s after landing is no tap", {Begin(0, {{1, {100, 100}}}), End(0.35, {1})}},
      {"6.9 points of travel still tap",
       {Begin(0, {{1, {100, 100}}}), Update(0.1, {{1, {106.9, 100}}}, {Move(6.9, 0, 0.1)}),
        End(0.2, {1}, Tap)}},
      {"7 points of path is no tap, even back where it landed",
       {Begin(0, {{1, {100, 100}}}), Update(0.05, {{1, {103.5, 100}}}, {Move(3.5, 0, 0.05)}),
        Update(0.1, {{1, {100, 100}}}, {Move(-3.5, 0, 0.05)}), End(0.2, {1})}},
      {"a touch 0.3 s after the tap is a new tap, no drag",
       {Begin(0, {{1, {100, 100}}}), End(0.2, {1}, Tap), Begin(0.5, {{2, {100, 100}}}),
        End(0.6, {2}, Tap)}},
      {"a touch 30 points from the tap does not drag",
       {Begin(0, {{1, {100, 100}}}), End(0.2, {1}, Tap), Begin(0.3, {{2, {118, 124}}})}},
      {"a touch 29.9 points from the tap drags",
       {Begin(0, {{1, {100, 100}}}), End(0.2, {1}, Tap),
        Begin(0.3, {{2, {118, 123.9}}}, {Down(0, 2), Feedback})}},
      {"tap to click off: taps neither click nor drag",
       {Begin(0, {{1, {100, 100}}}), End(0.2, {1}), Begin(0.3, {{2, {100, 100}}})},
       false},
      {"a long press drags from 0.4 s on and is not remembered as a tap",
       {Begin(0, {{1, {50, 50}}}), Advance(0.399), Advance(0.4, {Down(0, 1), Feedback}),
        Advance(0.5), Update(0.5, {{1, {60, 50}}}, {Move(10, 0, 0.1)}), End(0.6, {1}, {Up(0, 1)}),
        Begin(0.7, {{1, {50, 50}}})}},
      {"7 points of travel stop a long press",
       {Begin(0, {{1, {50, 50}}}), Update(0.1, {{1, {57, 50}}}, {Move(7, 0, 0.1)}), Advance(0.4)}},
      {"long press to drag off",
       {Begin(0, {{1, {50, 50}}}), Advance(1), End(1.1, {1})},
       true,
       false},
      {"updates of fingers that never began move nothing but advance the clock",
       {Begin(0, {{1, {0, 0}}}), Update(0.1, {{9, {50, 50}}}),
        Update(0.1, {{1, {1, 0}}}, {Move(1, 0, 1.0 / 240)}), End(0.2, {9}), End(0.2, {1}, Tap)}},
      {"a stalled stream counts at most 0.1 s",
       {Begin(0, {{1, {0, 0}}}), Update(0.5, {{1, {2, 0}}}, {Move(2, 0, 0.1)})}},
      {"nothing happens without fingers",
       {Update(0, {{1, {0, 0}}}), End(0, {1}), Advance(1), Cancel()}},
      {"cancel releases a drag and forgets the gesture",
       {Begin(0, {{1, {50, 50}}}), Advance(0.4, {Down(0, 1), Feedback}), Cancel({Up(0, 1)}),
        End(0.5, {1}), Cancel()}},
      {"cancel forgets the last tap",
       {Begin(0, {{1, {100, 100}}}), End(0.2, {1}, Tap), Cancel(), Begin(0.3, {{2, {100, 100}}})}},
  };
  for (const auto& c : cases) play(c);
}

TEST(TrackpadGesture, SeveralFingers) {
  const GestureCase cases[] = {
      {"two fingers landing and lifting together click secondary, not remembered as a tap",
       {Begin(0, pair(0, 0)), End(0.2, {1, 2}, SecondaryTap), Begin(0.3, {{3, {10, 0}}})}},
      {"two fingers lifting one after the other click secondary",
       {Begin(0, {{1, {0, 0}}}), Begin(0.02, {{2, {20, 0}}}), End(0.2, {1}),
        End(0.25, {2}, SecondaryTap)}},
      {"two fingers held 0.35 s click nothing", {Begin(0, pair(0, 0)), End(0.35, {1, 2})}},
      {"two fingers scroll from 3 points on: the whole movement first, then steps, then the end",
       {Begin(0, pair(0, 0)), Update(0.05, pair(0, 2.9)),
        Update(0.1, pair(0, 3), {Scroll(0, 3, 1)}), Update(0.15, pair(0, 5), {Scroll(0, 2, 2)}),
        End(0.4, {1, 2}, {Scroll(0, 0, 3)})}},
      {"natural scrolling off negates the amounts",
       {Begin(0, pair(0, 0)), Update(0.05, pair(0, 2.9)),
        Update(0.1, pair(0, 3), {Scroll(0, -3, 1)}), Update(0.15, pair(0, 5), {Scroll(0, -2, 2)}),
        End(0.4, {1, 2}, {Scroll(0, 0, 3)})},
       true,
       true,
       false},
      // One step of 6.4 points in 0.04 s smooths to about 101 points per second.
      {"a lift 0.05 s after the last step hands over to momentum",
       {Begin(1, pair(0, 0)), Update(1.04, pair(6.4, 0), {Scroll(6.4, 0, 1)}),
        End(1.09, {1, 2}, {Scroll(0, 0, 3), Momentum(101.13928941256917, 0)})}},
      {"a lift 0.08 s after the last step does not",
       {Begin(1, pair(0, 0)), Update(1.04, pair(6.4, 0), {Scroll(6.4, 0, 1)}),
        End(1.12, {1, 2}, {Scroll(0, 0, 3)})}},
      // 80 points per second lies between these two movements.
      {"a velocity just above 80 starts momentum",
       {Begin(1, pair(0, 0)), Update(1.04, pair(5.0624, 0), {Scroll(5.0624, 0, 1)}),
        End(1.11, {1, 2}, {Scroll(0, 0, 3), Momentum(80.00117792534223, 0)})}},
      {"a velocity just below 80 does not",
       {Begin(1, pair(0, 0)), Update(1.04, pair(5.0623, 0), {Scroll(5.0623, 0, 1)}),
        End(1.11, {1, 2}, {Scroll(0, 0, 3)})}},
      {"a third finger cancels the scroll, and three fingers do nothing",
       {Begin(0, pair(0, 0)), Update(0.1, pair(0, 4), {Scroll(0, 4, 1)}),
        Begin(0.2, {{3, {40, 4}}}, {Scroll(0, 0, 4)}),
        Update(0.3, {{1, {0, 20}}, {2, {20, 20}}, {3, {40, 20}}}), End(0.4, {1, 2, 3})}},
      {"three fingers tapping do nothing",
       {Begin(0, {{1, {0, 0}}, {2, {20, 0}}, {3, {40, 0}}}), End(0.1, {1, 2, 3})}},
      {"lifting one of two scrolling fingers ends the scroll; the other does nothing",
       {Begin(0, pair(0, 0)), Update(0.1, pair(0, 4), {Scroll(0, 4, 1)}),
        End(0.3, {1}, {Scroll(0, 0, 3)}), Update(0.35, {{2, {30, 10}}}), End(0.4, {2})}},
      {"a second finger ends a drag and scrolls",
       {Begin(0, {{1, {0, 0}}}), Advance(0.4, {Down(0, 1), Feedback}),
        Begin(0.5, {{2, {20, 0}}}, {Up(0, 1)}), Update(0.6, pair(0, 3), {Scroll(0, 3, 1)})}},
      {"a third finger ends a drag",
       {Begin(0, {{1, {0, 0}}}), Advance(0.4, {Down(0, 1), Feedback}),
        Begin(0.5, {{2, {20, 0}}, {3, {40, 0}}}, {Up(0, 1)})}},
      {"cancel ends a running scroll",
       {Begin(0, pair(0, 0)), Update(0.1, pair(0, 4), {Scroll(0, 4, 1)}),
        Cancel({Scroll(0, 0, 4)})}},
  };
  for (const auto& c : cases) play(c);
}

TEST(TrackpadGesture, HoldDeadline) {
  TrackpadGesture g;
  EXPECT_FALSE(g.active());
  EXPECT_EQ(g.holdDeadline(), std::nullopt);
  g.begin({{1, {50, 50}}}, monotonicAt(2));
  EXPECT_TRUE(g.active());
  EXPECT_EQ(g.holdDeadline(), monotonicAt(2.4));
  g.update({{1, {56.9, 50}}}, monotonicAt(2.1));
  EXPECT_EQ(g.holdDeadline(), monotonicAt(2.4));
  g.update({{1, {57, 50}}}, monotonicAt(2.2));
  EXPECT_EQ(g.holdDeadline(), std::nullopt);

  g.cancel();
  g.begin({{1, {50, 50}}}, monotonicAt(3));
  g.begin({{2, {70, 50}}}, monotonicAt(3.1));
  EXPECT_EQ(g.mode(), TrackpadGesture::Mode::scroll);
  EXPECT_EQ(g.holdDeadline(), std::nullopt);

  g.cancel();
  g.longPressToDrag = false;
  g.begin({{1, {50, 50}}}, monotonicAt(4));
  EXPECT_EQ(g.holdDeadline(), std::nullopt);
}

}  // namespace
}  // namespace hx
