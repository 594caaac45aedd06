#include "core/media/input_packet_coalescing.h"

#include <gtest/gtest.h>

#include <deque>

namespace hx {
namespace {

using E = InputEvent;
const Uuid coalescedSession = *Uuid::parse("11111111-2222-3333-4444-555555555555");
const Uuid testSurface = *Uuid::parse("AAAAAAAA-2222-3333-4444-555555555555");
const Uuid otherSurface = *Uuid::parse("BBBBBBBB-2222-3333-4444-555555555555");

InputPacket packet(std::uint64_t sequence, InputEvent event,
                   std::optional<Uuid> surface = testSurface) {
  return InputPacket{.sessionID = coalescedSession,
                     .sequence = sequence,
                     .event = std::move(event),
                     .surfaceID = surface,
                     .pointerSequence = sequence * 10,
                     .hostTime = static_cast<double>(sequence)};
}
E move(double x) { return E::Move{{x, 0.5}}; }
E scroll(double dx, double dy, std::int64_t phase = 2,
         std::optional<std::int64_t> momentum = std::nullopt,
         std::optional<NormalizedPoint> at = std::nullopt) {
  return E::Scroll{dx, dy, phase, momentum, at};
}
E touch(SimulatorTouchPhase phase, bool twoFingers) {
  return E::SimulatorTouch{
      phase, {0.5, 0.5}, twoFingers ? std::optional(NormalizedPoint{0.6, 0.6}) : std::nullopt};
}

struct PairCase {
  std::string_view name;
  InputPacket earlier;
  InputPacket later;
  // Nothing: the two stay apart. The later packet: it stands for both.
  std::optional<InputPacket> merged;
};

TEST(InputPacketCoalescing, WhichPairsMerge) {
  using P = SimulatorTouchPhase;
  const NormalizedPoint at{0.25, 0.75};
  InputPacket otherSession = packet(6, move(0.2));
  otherSession.sessionID = Uuid::random();

  const PairCase cases[] = {
      {"two moves", packet(5, move(0.1)), packet(6, move(0.2)), packet(6, move(0.2))},
      {"moves out of order", packet(6, move(0.1)), packet(5, move(0.2)), std::nullopt},
      {"moves with one number", packet(5, move(0.1)), packet(5, move(0.2)), std::nullopt},
      {"moves of two sessions", packet(5, move(0.1)), otherSession, std::nullopt},
      {"moves at two surfaces", packet(5, move(0.1)), packet(6, move(0.2), otherSurface),
       std::nullopt},
      {"move with and without surface", packet(5, move(0.1)), packet(6, move(0.2), std::nullopt),
       std::nullopt},
      {"moves without surface", packet(5, move(0.1), std::nullopt),
       packet(6, move(0.2), std::nullopt), packet(6, move(0.2), std::nullopt)},
      {"move then button", packet(5, move(0.1)), packet(6, E::Button{0, true, at, 1}),
       std::nullopt},
      {"button then move", packet(5, E::Button{0, true, at, 1}), packet(6, move(0.1)),
       std::nullopt},
      {"changing scrolls add up", packet(5, scroll(10, -3)), packet(6, scroll(5, -2)),
       packet(6, scroll(15, -5))},
      {"scrolls keep momentum and point", packet(5, scroll(1, 1, 2, 2, at)),
       packet(6, scroll(2, 2, 2, 2, at)), packet(6, scroll(3, 3, 2, 2, at))},
      {"scroll began", packet(5, scroll(1, 1, 1)), packet(6, scroll(1, 1)), std::nullopt},
      {"scroll ended", packet(5, scroll(1, 1)), packet(6, scroll(1, 1, 3)), std::nullopt},
      {"momentum absent and 2", packet(5, scroll(1, 1)), packet(6, scroll(1, 1, 2, 2)),
       std::nullopt},
      {"momentum 1 and 2", packet(5, scroll(1, 1, 2, 1)), packet(6, scroll(1, 1, 2, 2)),
       std::nullopt},
      {"scrolls at two points", packet(5, scroll(1, 1, 2, std::nullopt, at)),
       packet(6, scroll(1, 1, 2, std::nullopt, NormalizedPoint{0.25, 0.5})), std::nullopt},
      {"scroll with and without point", packet(5, scroll(1, 1, 2, std::nullopt, at)),
       packet(6, scroll(1, 1)), std::nullopt},
      {"sum above the scroll limit", packet(5, scroll(3000, 0)), packet(6, scroll(1500, 0)),
       std::nullopt},
      {"sum at the scroll limit", packet(5, scroll(0, -3000)), packet(6, scroll(0, -1096)),
       packet(6, scroll(0, -4096))},
      {"scroll then move", packet(5, scroll(1, 1)), packet(6, move(0.1)), std::nullopt},
      {"moved touches, one finger", packet(5, touch(P::moved, false)),
       packet(6, touch(P::moved, false)), packet(6, touch(P::moved, false))},
      {"moved touches, two fingers", packet(5, touch(P::moved, true)),
       packet(6, touch(P::moved, true)), packet(6, touch(P::moved, true))},
      {"one and two fingers", packet(5, touch(P::moved, false)), packet(6, touch(P::moved, true)),
       std::nullopt},
      {"touch began", packet(5, touch(P::began, false)), packet(6, touch(P::moved, false)),
       std::nullopt},
      {"touch ended", packet(5, touch(P::moved, false)), packet(6, touch(P::ended, false)),
       std::nullopt},
      {"touch then move", packet(5, touch(P::moved, false)), packet(6, move(0.1)), std::nullopt},
      {"identical texts", packet(5, E::Text{"a"}), packet(6, E::Text{"a"}), std::nullopt},
      {"identical keys", packet(5, E::Key{4, true, {}, true}), packet(6, E::Key{4, true, {}, true}),
       std::nullopt},
      {"identical home presses", packet(5, E::SimulatorHome{}), packet(6, E::SimulatorHome{}),
       std::nullopt},
      {"identical release-alls", packet(5, E::ReleaseAll{}), packet(6, E::ReleaseAll{}),
       std::nullopt},
      {"move then release-all", packet(5, move(0.1)), packet(6, E::ReleaseAll{}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(coalescing(c.earlier, c.later), c.merged) << c.name;
  }
}

// The queue both users keep: an arriving packet merges into the last waiting
// one when it can, and waits behind it otherwise.
std::vector<std::string> queued(const std::vector<InputPacket>& arriving) {
  std::deque<InputPacket> queue;
  for (const auto& p : arriving) {
    if (!queue.empty()) {
      if (auto merged = coalescing(queue.back(), p)) {
        queue.back() = *merged;
        continue;
      }
    }
    queue.push_back(p);
  }
  std::vector<std::string> out;
  for (const auto& p : queue) {
    out.push_back(std::string(p.event.caseName()) + " " + std::to_string(p.sequence));
  }
  return out;
}

TEST(InputPacketCoalescing, BacklogSkipsPositionsButKeepsEveryButtonInPlace) {
  const NormalizedPoint at{0.5, 0.5};
  struct Case {
    std::string_view name;
    std::vector<InputPacket> arriving;
    std::vector<std::string> queue;
  };
  const Case cases[] = {
      {"a run of moves leaves the newest",
       {packet(1, move(0.1)), packet(2, move(0.2)), packet(3, move(0.3))},
       {"move 3"}},
      {"moves around a click stay on their side of it",
       {packet(1, move(0.1)), packet(2, move(0.2)), packet(3, E::Button{0, true, at, 1}),
        packet(4, move(0.3)), packet(5, E::Button{0, false, at, 1}), packet(6, move(0.4)),
        packet(7, move(0.5))},
       {"move 2", "button 3", "move 4", "button 5", "move 7"}},
      {"scroll steps merge until the gesture ends",
       {packet(1, scroll(1, 1, 1)), packet(2, scroll(1, 1)), packet(3, scroll(1, 1)),
        packet(4, scroll(1, 1)), packet(5, scroll(0, 0, 3))},
       {"scroll 1", "scroll 4", "scroll 5"}},
      {"a release-all keeps its place after held input",
       {packet(1, E::Key{4, true, {}, false}), packet(2, move(0.1)), packet(3, move(0.2)),
        packet(4, E::ReleaseAll{}), packet(5, move(0.3))},
       {"key 1", "move 3", "releaseAll 4", "move 5"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queued(c.arriving), c.queue) << c.name;
  }
}

}  // namespace
}  // namespace hx
