#include "core/protocol/input_ledger.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/protocol/connection_fault.h"
#include "core/protocol/input_freshness.h"
#include "tests/support/fault_kind.h"

namespace hx {
namespace {

using E = InputEvent;
const Uuid ledgerSession = *Uuid::parse("11111111-2222-3333-4444-555555555555");
const Uuid otherSession = *Uuid::parse("99999999-2222-3333-4444-555555555555");
constexpr NormalizedPoint center{0.5, 0.5};

InputPacket packet(std::uint64_t sequence, InputEvent event,
                   std::optional<std::uint64_t> pointerSequence = std::nullopt,
                   Uuid session = ledgerSession) {
  return InputPacket{.sessionID = session,
                     .sequence = sequence,
                     .event = std::move(event),
                     .pointerSequence = pointerSequence};
}
E move() { return E::Move{center}; }
E key(std::uint16_t hid, bool down) { return E::Key{hid, down, {}, false}; }
E button(std::int64_t index, bool down) { return E::Button{index, down, center, 1}; }
E scroll(std::optional<NormalizedPoint> at) { return E::Scroll{0, 4, 2, std::nullopt, at}; }

// What accept did with one packet.
enum class LedgerOutcome { applied, dropped, staleSession, invalidCoordinate, invalidMessage };

LedgerOutcome run(InputLedger& ledger, const InputPacket& p) {
  bool applied = false;
  const auto fault = test::faultKindOf<ConnectionFault>([&] { applied = ledger.accept(p); });
  if (!fault) return applied ? LedgerOutcome::applied : LedgerOutcome::dropped;
  switch (*fault) {
    case ConnectionFault::Kind::staleSession:
      return LedgerOutcome::staleSession;
    case ConnectionFault::Kind::invalidCoordinate:
      return LedgerOutcome::invalidCoordinate;
    default:
      return LedgerOutcome::invalidMessage;
  }
}

struct LedgerStep {
  InputPacket packet;
  LedgerOutcome expected;
};

struct LedgerCase {
  std::string_view name;
  std::vector<LedgerStep> steps;
  std::set<std::uint16_t> keys;
  std::set<std::int64_t> buttons;
  std::uint64_t pointerSequence;
};

TEST(InputLedger, SequencesOfPackets) {
  using O = LedgerOutcome;
  const LedgerCase cases[] = {
      {"the first packet of each lane needs sequence 1",
       {{packet(0, move()), O::dropped},
        {packet(0, key(4, true)), O::dropped},
        {packet(1, move()), O::applied},
        {packet(1, key(4, true)), O::applied}},
       {4},
       {},
       1},
      {"moves and other events are numbered apart",
       {{packet(5, move()), O::applied},
        {packet(5, move()), O::dropped},
        {packet(4, move()), O::dropped},
        {packet(1, key(4, true)), O::applied}},
       {4},
       {},
       5},
      {"a button drops the moves it follows",
       {{packet(10, button(0, true), 20), O::applied},
        {packet(20, move()), O::dropped},
        {packet(21, move()), O::applied}},
       {},
       {0},
       21},
      {"a button never lowers the pointer mark",
       {{packet(30, move()), O::applied}, {packet(1, button(1, true), 20), O::applied}},
       {},
       {1},
       30},
      {"a scroll without a point leaves the pointer mark alone",
       {{packet(1, scroll(std::nullopt), 50), O::applied}, {packet(2, move()), O::applied}},
       {},
       {},
       2},
      {"a scroll at a point raises the pointer mark",
       {{packet(1, scroll(center), 50), O::applied}, {packet(50, move()), O::dropped}},
       {},
       {},
       50},
      {"releasing a button that is not held is no error",
       {{packet(1, button(2, false)), O::applied}},
       {},
       {},
       0},
      {"presses and releases of keys",
       {{packet(1, key(4, true)), O::applied},
        {packet(2, key(225, true)), O::applied},
        {packet(3, key(4, false)), O::applied}},
       {225},
       {},
       0},
      {"a release-all after held buttons and keys empties both",
       {{packet(1, key(4, true)), O::applied},
        {packet(2, button(0, true)), O::applied},
        {packet(3, button(1, true)), O::applied},
        {packet(4, E::ReleaseAll{}), O::applied}},
       {},
       {},
       0},
      {"a stale release-all changes nothing",
       {{packet(5, key(4, true)), O::applied},
        {packet(6, button(0, true)), O::applied},
        {packet(6, E::ReleaseAll{}), O::dropped}},
       {4},
       {0},
       0},
      {"another session is refused before its invalid event",
       {{packet(1, E::Move{{2, 2}}, std::nullopt, otherSession), O::staleSession},
        {packet(1, key(4, true), std::nullopt, otherSession), O::staleSession}},
       {},
       {},
       0},
      {"an invalid packet never uses up its sequence",
       {{packet(7, E::Move{{2, 0}}), O::invalidCoordinate},
        {packet(7, move()), O::applied},
        {packet(3, key(232, true)), O::invalidMessage},
        {packet(3, button(3, true)), O::invalidMessage},
        {packet(3, key(231, true)), O::applied}},
       {231},
       {},
       7},
      {"sequences compare unsigned up to the largest value",
       {{packet(std::numeric_limits<std::uint64_t>::max(), key(4, true)), O::applied},
        {packet(1, key(4, false)), O::dropped}},
       {4},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputLedger ledger(ledgerSession);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(run(ledger, c.steps[i].packet), c.steps[i].expected) << "step " << i;
    }
    EXPECT_EQ(ledger.pressedKeys(), c.keys);
    EXPECT_EQ(ledger.pressedButtons(), c.buttons);
    EXPECT_EQ(ledger.pointerSequence(), c.pointerSequence);
  }
}

TEST(InputLedger, ReleaseHandsOverEverythingHeldOnce) {
  InputLedger ledger(ledgerSession);
  ASSERT_TRUE(ledger.accept(packet(1, key(4, true))));
  ASSERT_TRUE(ledger.accept(packet(2, key(225, true))));
  ASSERT_TRUE(ledger.accept(packet(3, key(4, false))));
  ASSERT_TRUE(ledger.accept(packet(4, button(2, true))));
  ASSERT_TRUE(ledger.accept(packet(9, move())));

  EXPECT_EQ(ledger.release(), (InputLedger::Held{{225}, {2}}));
  EXPECT_EQ(ledger.release(), InputLedger::Held{});
  // The sequences are not reset by a release.
  EXPECT_FALSE(ledger.accept(packet(4, key(5, true))));
  EXPECT_FALSE(ledger.accept(packet(9, move())));
  EXPECT_EQ(ledger.sessionID(), ledgerSession);
}

TEST(InputFreshness, AgeLimitAndExemptions) {
  struct Case {
    std::string_view name;
    InputEvent event;
    std::optional<double> hostTime;
    bool required;
    double now;
    bool fresh;
  };
  constexpr double naN = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"no time when required", move(), std::nullopt, true, 100, false},
      {"exactly the maximum age", move(), 97.0, true, 100, true},
      {"just older", move(), 96.9999, true, 100, false},
      {"from the future", move(), 100.5, true, 100, false},
      {"same instant", key(4, true), 100, true, 100, true},
      {"non-finite time", move(), naN, true, 100, false},
      {"infinite time", move(), inf, true, 100, false},
      {"release-all without time", E::ReleaseAll{}, std::nullopt, true, 100, true},
      {"release-all from long ago", E::ReleaseAll{}, 1.0, true, 100, true},
      {"home is not exempt", E::SimulatorHome{}, std::nullopt, true, 100, false},
      {"not required, no time", move(), std::nullopt, false, 100, true},
      {"not required, stale", move(), 1.0, false, 100, true},
  };
  for (const auto& c : cases) {
    InputPacket p = packet(1, c.event);
    p.hostTime = c.hostTime;
    EXPECT_EQ(InputFreshness::accepts(p, c.required, monotonicAt(c.now)), c.fresh) << c.name;
  }
}

}  // namespace
}  // namespace hx
