#include "host/input/input_injector.h"

#include <gtest/gtest.h>

#include <string>

#include "common/input/input_key_table.h"
#include "core/protocol/connection_fault.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/recording_event_sink.h"

namespace hx {
namespace {

using input::ButtonChanged;
using input::DesktopPoint;
using input::KeyChanged;
using input::MouseButton;
using input::PointerMoved;
using input::TextTyped;
using input::WheelScrolled;

constexpr std::uint32_t kDisplay = 77;
constexpr std::uint32_t kKeysymA = 0x61;
constexpr std::uint32_t kKeysymShiftL = 0xffe1;

// One display at (100, 50) of 1001 x 501 pixels, so that normalized points
// land on whole pixels: x = 100 + 1000 * p.x, y = 50 + 500 * p.y.
class OneDisplay : public display::DisplayGeometry {
 public:
  std::vector<display::DisplayInfo> displays() override {
    if (gone) return {};
    return {{kDisplay, "screen", {100, 50, 1001, 501}, 0, 0, true}};
  }
  bool gone = false;
};

class FakeTouchChannel : public SimulatorTouchChannel {
 public:
  struct Sent {
    int phase;
    NormalizedPoint point;
    NormalizedPoint other;
    bool hasOther;
  };
  void sendPhase(int phase, NormalizedPoint point, NormalizedPoint other, bool hasOther) override {
    sent.push_back({phase, point, other, hasOther});
  }
  void pressHome() override { ++homes; }
  bool isInterrupted() const override { return interrupted; }
  std::vector<Sent> sent;
  int homes = 0;
  bool interrupted = false;
};

// A device screen that fills the middle half of the window.
class FakeSimulator : public SimulatorTarget {
 public:
  bool isOnScreen() const override { return onScreen; }
  std::optional<NormalizedPoint> screenPoint(NormalizedPoint p, bool clamp) const override {
    NormalizedPoint q{(p.x - 0.25) / 0.5, (p.y - 0.25) / 0.5};
    if (clamp) return NormalizedPoint{std::clamp(q.x, 0.0, 1.0), std::clamp(q.y, 0.0, 1.0)};
    if (!q.isValid()) return std::nullopt;
    return q;
  }
  NormalizedPoint digitizerPoint(NormalizedPoint p) const override { return p; }
  SimulatorTouchChannel* touchChannel() const override { return channel.get(); }
  bool onScreen = true;
  std::shared_ptr<FakeTouchChannel> channel = std::make_shared<FakeTouchChannel>();
};

class InputInjectorTest : public ::testing::Test {
 protected:
  void SetUp() override { injector = make({}); }

  std::shared_ptr<InputInjector> make(InputInjector::Options options) {
    options.sessionID = session;
    options.displayID = kDisplay;
    options.now = [this] { return now; };
    options.onCopy = [this](std::int64_t count) { copies.push_back(count); };
    options.changeCount = [] { return std::int64_t{41}; };
    return InputInjector::create(delivery, sink, geometry, std::move(options));
  }

  InputPacket packet(InputEvent event, std::optional<std::uint64_t> sequence = std::nullopt) {
    InputPacket p;
    p.sessionID = session;
    p.sequence = sequence.value_or(++nextSequence);
    p.event = std::move(event);
    return p;
  }
  static InputEvent move(double x, double y) { return InputEvent::Move{{x, y}}; }
  static InputEvent button(std::int64_t index, bool down, std::int64_t clicks = 1) {
    return InputEvent::Button{index, down, {0.5, 0.5}, clicks};
  }
  static InputEvent key(std::uint16_t hid, bool down, KeyModifiers modifiers = {}, bool repeat = false) {
    return InputEvent::Key{hid, down, modifiers, repeat};
  }
  static InputEvent scroll(double dx, double dy, std::int64_t phase = 2,
                           std::optional<std::int64_t> momentum = std::nullopt,
                           std::optional<NormalizedPoint> point = std::nullopt) {
    return InputEvent::Scroll{dx, dy, phase, momentum, point};
  }

  Uuid session = Uuid::random();
  std::uint64_t nextSequence = 0;
  MonotonicTime now = monotonicAt(500);
  ManualEventLoop delivery;
  std::shared_ptr<test::RecordingEventSink> sink = std::make_shared<test::RecordingEventSink>();
  std::shared_ptr<OneDisplay> geometry = std::make_shared<OneDisplay>();
  std::vector<std::int64_t> copies;
  std::shared_ptr<InputInjector> injector;
};

TEST_F(InputInjectorTest, MovesMergeInTheQueueAndEverythingElseWaitsItsTurn) {
  injector->enqueue(packet(move(0.1, 0.1)));
  injector->enqueue(packet(move(0.2, 0.2)));
  EXPECT_EQ(injector->pendingCount(), 1u);
  injector->enqueue(packet(button(0, true)));
  EXPECT_EQ(injector->pendingCount(), 2u);
  delivery.runUntilIdle();
  EXPECT_EQ(injector->pendingCount(), 0u);
  const auto events = sink->take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<PointerMoved>(events[0]).at, (DesktopPoint{300, 150}));
  EXPECT_TRUE(std::holds_alternative<ButtonChanged>(events[1]));
  EXPECT_EQ(injector->delivered(), 2);
}

TEST_F(InputInjectorTest, ABacklogPastTheLimitIsDroppedAndReleasesWhatItHeld) {
  injector->deliver(packet(key(4, true)));
  injector->deliver(packet(button(1, true)));
  sink->take();
  for (std::size_t i = 0; i < InputInjector::kPendingLimit; ++i) injector->enqueue(packet(key(5, i % 2 == 0)));
  EXPECT_EQ(injector->pendingCount(), InputInjector::kPendingLimit);
  injector->enqueue(packet(key(6, true)));
  EXPECT_EQ(injector->pendingCount(), 0u);
  const auto keys = sink->taken<KeyChanged>();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].keysym, kKeysymA);
  EXPECT_FALSE(keys[0].down);
  sink->location = {7, 8};
  delivery.runUntilIdle();
  EXPECT_TRUE(sink->take().empty());
  EXPECT_EQ(injector->delivered(), 2);
}

TEST_F(InputInjectorTest, ButtonsAreReleasedWhereThePointerIsWhenTheBacklogOverflows) {
  injector->deliver(packet(button(1, true)));
  sink->take();
  sink->location = {7, 8};
  for (std::size_t i = 0; i <= InputInjector::kPendingLimit; ++i) injector->enqueue(packet(key(5, true)));
  const auto buttons = sink->taken<ButtonChanged>();
  ASSERT_EQ(buttons.size(), 1u);
  EXPECT_EQ(buttons[0].button, MouseButton::right);
  EXPECT_FALSE(buttons[0].down);
  EXPECT_EQ(buttons[0].at, (DesktopPoint{7, 8}));
}

TEST_F(InputInjectorTest, PacketsOfAnotherSessionThrowAndThoseForAnotherSurfaceVanish) {
  InputPacket foreign = packet(move(0.5, 0.5));
  foreign.sessionID = Uuid::random();
  try {
    injector->deliver(foreign);
    FAIL() << "no fault";
  } catch (const ConnectionFault& fault) {
    EXPECT_EQ(fault.kind(), ConnectionFault::Kind::staleSession);
    EXPECT_STREQ(fault.what(), "Reconnect.");
  }
  InputPacket aimed = packet(move(0.5, 0.5));
  aimed.surfaceID = Uuid::random();
  injector->deliver(aimed);
  EXPECT_TRUE(sink->take().empty());

  const Uuid surface = Uuid::random();
  injector->setSurface(surface, nullptr);
  injector->deliver(packet(move(0.5, 0.5)));
  EXPECT_TRUE(sink->take().empty());
  InputPacket onSurface = packet(move(0.5, 0.5));
  onSurface.surfaceID = surface;
  injector->deliver(onSurface);
  EXPECT_EQ(sink->take().size(), 1u);
}

TEST_F(InputInjectorTest, StaleInputReleasesHeldInputWhenFreshInputIsRequired) {
  injector = make({.requiresFreshInput = true});
  const double nowSeconds = uptimeSeconds(now);
  struct Case {
    const char* name;
    std::optional<double> hostTime;
    bool stale;
  };
  const Case cases[] = {
      {"without a host time", std::nullopt, true},
      {"from the future", nowSeconds + 0.5, true},
      {"over three seconds old", nowSeconds - 3.01, true},
      {"recent", nowSeconds - 0.5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputPacket press = packet(key(4, true));
    press.hostTime = nowSeconds;
    injector->deliver(press);
    sink->take();
    InputPacket probe = packet(move(0.5, 0.5));
    probe.hostTime = c.hostTime;
    injector->deliver(probe);
    const auto events = sink->take();
    ASSERT_EQ(events.size(), 1u);
    if (c.stale) {
      EXPECT_EQ(std::get<KeyChanged>(events[0]).down, false);
    } else {
      EXPECT_TRUE(std::holds_alternative<PointerMoved>(events[0]));
      InputPacket lift = packet(key(4, false));
      lift.hostTime = nowSeconds;
      injector->deliver(lift);
      sink->take();
    }
  }
  // A release-all carries no host time and still lets go.
  InputPacket press = packet(key(4, true));
  press.hostTime = nowSeconds;
  injector->deliver(press);
  sink->take();
  injector->deliver(packet(InputEvent::ReleaseAll{}));
  const auto keys = sink->taken<KeyChanged>();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_FALSE(keys[0].down);
}

TEST_F(InputInjectorTest, ReleaseAllPacketLetsGoOfKeysButtonsAndModifiers) {
  injector->deliver(packet(key(225, true, KeyModifiers::shift)));
  injector->deliver(packet(key(4, true, KeyModifiers::shift)));
  injector->deliver(packet(button(0, true)));
  sink->take();
  sink->location = {3, 4};
  injector->deliver(packet(InputEvent::ReleaseAll{}));
  const auto events = sink->take();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<KeyChanged>(events[0]), (KeyChanged{kKeysymA, false, false, false, {}, InputInjector::syntheticMarker}));
  EXPECT_EQ(std::get<KeyChanged>(events[1]), (KeyChanged{kKeysymShiftL, false, true, false, {}, InputInjector::syntheticMarker}));
  // The modifier flags go back to none.
  EXPECT_EQ(std::get<KeyChanged>(events[2]),
            (KeyChanged{InputKeyTable::kKeysymSuperL, false, true, false, {}, InputInjector::syntheticMarker}));
  EXPECT_EQ(std::get<ButtonChanged>(events[3]),
            (ButtonChanged{MouseButton::left, false, {3, 4}, 1, {}, InputInjector::syntheticMarker}));
  // Nothing is held any more: a second release-all posts nothing.
  injector->deliver(packet(InputEvent::ReleaseAll{}));
  EXPECT_TRUE(sink->take().empty());
}

TEST_F(InputInjectorTest, PointerEventsLandOnTheMappedPixelsAndDragWhileAButtonIsHeld) {
  injector->deliver(packet(move(0, 0)));
  injector->deliver(packet(move(1, 1)));
  injector->deliver(packet(InputEvent::Button{2, true, {0.25, 0.5}, 2}));
  injector->deliver(packet(move(0.5, 0.5)));
  injector->deliver(packet(InputEvent::Button{2, false, {0.5, 0.5}, 2}));
  injector->deliver(packet(move(0.6, 0.5)));
  const auto events = sink->take();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(std::get<PointerMoved>(events[0]).at, (DesktopPoint{100, 50}));
  EXPECT_EQ(std::get<PointerMoved>(events[1]).at, (DesktopPoint{1100, 550}));
  EXPECT_EQ(std::get<ButtonChanged>(events[2]),
            (ButtonChanged{MouseButton::other, true, {350, 300}, 2, {}, InputInjector::syntheticMarker}));
  EXPECT_EQ(std::get<PointerMoved>(events[3]).dragging, MouseButton::other);
  EXPECT_EQ(std::get<ButtonChanged>(events[4]).down, false);
  EXPECT_EQ(std::get<PointerMoved>(events[5]).dragging, std::nullopt);
}

TEST_F(InputInjectorTest, WithoutItsDisplayMovesAreDroppedButButtonsStillReleaseWhereThePointerIs) {
  injector->deliver(packet(button(0, true)));
  sink->take();
  geometry->gone = true;
  sink->location = {9, 9};
  injector->deliver(packet(move(0.5, 0.5)));
  injector->deliver(packet(button(0, false)));
  const auto events = sink->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ButtonChanged>(events[0]).at, (DesktopPoint{9, 9}));
}

TEST_F(InputInjectorTest, ScrollKeepsFractionsUntilTheyAddUpAndForgetsThemWhenTheGestureEnds) {
  for (int i = 0; i < 3; ++i) injector->deliver(packet(scroll(0, 0.4)));
  auto wheels = sink->taken<WheelScrolled>();
  ASSERT_EQ(wheels.size(), 3u);
  EXPECT_EQ(wheels[0].pixelsY, 0);
  EXPECT_EQ(wheels[1].pixelsY, 0);
  EXPECT_EQ(wheels[2].pixelsY, 1);
  EXPECT_EQ(wheels[2].momentumPhase, 0);
  // About 0.2 is left: 0.9 more makes one more pixel.
  injector->deliver(packet(scroll(0, 0.9)));
  EXPECT_EQ(sink->taken<WheelScrolled>().at(0).pixelsY, 1);

  injector->deliver(packet(scroll(0, 0.9, 3)));
  wheels = sink->taken<WheelScrolled>();
  EXPECT_EQ(wheels.at(0).pixelsY, 1);
  EXPECT_EQ(wheels.at(0).scrollPhase, 4);
  injector->deliver(packet(scroll(0, 0.9)));
  EXPECT_EQ(sink->taken<WheelScrolled>().at(0).pixelsY, 0);
}

TEST_F(InputInjectorTest, ScrollPhasesAndPoints) {
  struct Case {
    std::int64_t phase;
    std::optional<std::int64_t> momentum;
    std::int64_t postedPhase;
    std::int64_t postedMomentum;
  };
  for (const auto& c : {Case{0, std::nullopt, 0, 0}, Case{1, 1, 1, 1}, Case{2, 2, 2, 2}, Case{3, 3, 4, 3},
                        Case{4, std::nullopt, 8, 0}}) {
    injector->deliver(packet(scroll(-2.5, 7.9, c.phase, c.momentum)));
    const auto events = sink->take();
    ASSERT_EQ(events.size(), 1u) << "a scroll without a point moves nothing";
    const auto& wheel = std::get<WheelScrolled>(events[0]);
    EXPECT_EQ(wheel.scrollPhase, c.postedPhase);
    EXPECT_EQ(wheel.momentumPhase, c.postedMomentum);
  }
  injector->deliver(packet(scroll(0, 0, 2, std::nullopt, NormalizedPoint{0.5, 0.5})));
  const auto events = sink->take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<PointerMoved>(events[0]).at, (DesktopPoint{600, 300}));
  EXPECT_EQ(std::get<WheelScrolled>(events[1]).at, (DesktopPoint{600, 300}));
  EXPECT_EQ(std::get<WheelScrolled>(events[1]).pixelsY, 0);
}

TEST_F(InputInjectorTest, TheCopyChordIsReportedOncePerPress) {
  struct Case {
    const char* name;
    std::uint16_t hid;
    KeyModifiers modifiers;
    bool repeat;
    bool reported;
  };
  const Case cases[] = {
      {"control-C", 6, KeyModifiers::control, false, true},
      {"control-X", 27, KeyModifiers::control, false, true},
      {"control-C with Caps Lock on", 6, KeyModifiers::control | KeyModifiers::capsLock, false, true},
      {"a repeat of control-C", 6, KeyModifiers::control, true, false},
      {"control-shift-C", 6, KeyModifiers::control | KeyModifiers::shift, false, false},
      {"C alone", 6, {}, false, false},
      {"control-V", 25, KeyModifiers::control, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    copies.clear();
    injector->deliver(packet(key(c.hid, true, c.modifiers, c.repeat)));
    injector->deliver(packet(key(c.hid, false, c.modifiers)));
    EXPECT_EQ(copies, c.reported ? std::vector<std::int64_t>{41} : std::vector<std::int64_t>{});
  }
}

TEST_F(InputInjectorTest, KeysCarryTheirModifiersAndModifierKeysChangeFlags) {
  injector->deliver(packet(key(225, true, KeyModifiers::shift)));
  injector->deliver(packet(key(4, true, KeyModifiers::shift, true)));
  injector->deliver(packet(key(57, true, KeyModifiers::capsLock)));
  // A usage without an entry posts nothing but still sets the flags.
  injector->deliver(packet(key(70, true, KeyModifiers::command | KeyModifiers(1u << 20))));
  injector->deliver(packet(move(0, 0)));
  const auto events = sink->take();
  ASSERT_EQ(events.size(), 4u);
  const auto m = InputInjector::syntheticMarker;
  EXPECT_EQ(std::get<KeyChanged>(events[0]), (KeyChanged{kKeysymShiftL, true, true, false, KeyModifiers::shift, m}));
  EXPECT_EQ(std::get<KeyChanged>(events[1]), (KeyChanged{kKeysymA, true, false, true, KeyModifiers::shift, m}));
  EXPECT_EQ(std::get<KeyChanged>(events[2]), (KeyChanged{0xffe5, true, true, false, KeyModifiers::capsLock, m}));
  EXPECT_EQ(std::get<PointerMoved>(events[3]).flags, KeyModifiers::command);
}

TEST_F(InputInjectorTest, TextIsPostedWholeAsOnePressAndRelease) {
  injector->deliver(packet(InputEvent::Text{""}));
  EXPECT_TRUE(sink->take().empty());
  const std::string forty = "héllo wörld ✓ 𝄞 0123456789 abcdefghijk!";
  injector->deliver(packet(InputEvent::Text{forty}));
  const auto texts = sink->taken<TextTyped>();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_TRUE(texts[0].down);
  EXPECT_FALSE(texts[1].down);
  EXPECT_EQ(texts[0].text, u"héllo wörld ✓ 𝄞 0123456789 abcdefghijk!");
  EXPECT_EQ(texts[0].text.size(), 40u);
  EXPECT_EQ(texts[0].text, texts[1].text);
}

TEST_F(InputInjectorTest, RetargetingAndClosingReleaseHeldInputFirst) {
  injector->deliver(packet(key(4, true)));
  injector->deliver(packet(scroll(0, 0.7)));
  sink->take();
  injector->setDisplay(9);
  EXPECT_EQ(sink->taken<KeyChanged>().size(), 1u);
  // The remainder went with the retarget: 0.7 + 0.7 is not yet two pixels.
  geometry->gone = true;
  injector->deliver(packet(scroll(0, 0.7)));
  EXPECT_EQ(sink->taken<WheelScrolled>().at(0).pixelsY, 0);

  injector->deliver(packet(button(0, true)));
  sink->take();
  injector->close();
  EXPECT_EQ(sink->taken<ButtonChanged>().size(), 1u);
  injector->deliver(packet(key(4, true)));
  injector->enqueue(packet(key(5, true)));
  injector->copySelection();
  delivery.runUntilIdle();
  EXPECT_TRUE(sink->take().empty());
}

TEST_F(InputInjectorTest, AFaultOnTheFastRoadEndsTheQueueAndReleasesHeldInput) {
  injector->deliver(packet(key(4, true)));
  sink->take();
  InputPacket invalid = packet(move(2, 2));  // off the surface
  injector->enqueue(packet(key(5, true)));
  injector->enqueue(invalid);
  injector->enqueue(packet(key(6, true)));
  delivery.runUntilIdle();
  const auto keys = sink->taken<KeyChanged>();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_TRUE(keys[0].down);  // b
  EXPECT_FALSE(keys[1].down);
  EXPECT_FALSE(keys[2].down);
  EXPECT_EQ(injector->pendingCount(), 0u);
}

TEST_F(InputInjectorTest, RepeatedAndOldSequencesAreDropped) {
  injector->deliver(packet(key(4, true), 5));
  injector->deliver(packet(key(4, false), 5));
  injector->deliver(packet(key(4, false), 4));
  injector->deliver(packet(move(0, 0), 3));
  injector->deliver(packet(move(0, 0), 3));
  EXPECT_EQ(sink->take().size(), 2u);
  EXPECT_EQ(injector->pointerSequence(), 3u);
  EXPECT_EQ(injector->delivered(), 2);
}

TEST_F(InputInjectorTest, CopySelectionPressesTheCopyChordOnTheDeliveryLoop) {
  injector->copySelection();
  EXPECT_TRUE(sink->take().empty());
  delivery.runUntilIdle();
  const auto keys = sink->taken<KeyChanged>();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], (KeyChanged{InputKeyTable::kKeysymC, true, false, false, KeyModifiers::control,
                                 InputInjector::syntheticMarker}));
  EXPECT_FALSE(keys[1].down);
  EXPECT_TRUE(copies.empty());
}

TEST_F(InputInjectorTest, TheMarkerGivenIsOnEveryEvent) {
  injector = make({.marker = 1234});
  injector->deliver(packet(move(0, 0)));
  injector->deliver(packet(key(4, true)));
  injector->deliver(packet(InputEvent::Text{"x"}));
  injector->deliver(packet(scroll(1, 1)));
  injector->close();
  for (const auto& e : sink->take()) {
    std::visit([](const auto& event) { EXPECT_EQ(event.marker, 1234); }, e);
  }
}

TEST(InputKeyTableTest, HoldsTheHundredKeysAndNothingElse) {
  int entries = 0;
  for (int usage = 0; usage < 256; ++usage) {
    if (InputKeyTable::keysym(static_cast<std::uint16_t>(usage))) ++entries;
  }
  EXPECT_EQ(entries, 100);
  struct Case {
    std::uint16_t usage;
    std::optional<std::uint32_t> keysym;
  };
  for (const auto& c : {Case{4, 0x61}, Case{29, 0x7a}, Case{30, 0x31}, Case{39, 0x30}, Case{40, 0xff0d},
                        Case{49, 0x5c}, Case{50, 0x5c}, Case{57, 0xffe5}, Case{58, 0xffbe}, Case{69, 0xffc9},
                        Case{73, 0xff63}, Case{76, 0xffff}, Case{82, 0xff52}, Case{88, 0xff8d}, Case{89, 0xffb1},
                        Case{98, 0xffb0}, Case{99, 0xffae}, Case{224, 0xffe3}, Case{227, 0xffeb},
                        Case{231, 0xffec}, Case{0, std::nullopt}, Case{3, std::nullopt}, Case{70, std::nullopt},
                        Case{72, std::nullopt}, Case{83, std::nullopt}, Case{100, std::nullopt},
                        Case{223, std::nullopt}}) {
    EXPECT_EQ(InputKeyTable::keysym(c.usage), c.keysym) << "usage " << c.usage;
  }
  EXPECT_EQ(InputKeyTable::hidUsage(0x61), 4);
  EXPECT_TRUE(InputKeyTable::hidUsage(0x5c) == 49 || InputKeyTable::hidUsage(0x5c) == 50);
  EXPECT_EQ(InputKeyTable::hidUsage(0x1234), std::nullopt);
  for (int usage = 0; usage < 256; ++usage) {
    EXPECT_EQ(InputKeyTable::changesFlags(static_cast<std::uint16_t>(usage)), usage == 57 || (usage >= 224 && usage <= 231));
  }
}

class InputInjectorSimulatorTest : public InputInjectorTest {
 protected:
  void SetUp() override {
    InputInjectorTest::SetUp();
    injector->setSurface(surface, simulator);
  }
  InputPacket touch(SimulatorTouchPhase phase, NormalizedPoint p) {
    InputPacket t = packet(InputEvent::SimulatorTouch{phase, p, std::nullopt});
    t.surfaceID = surface;
    return t;
  }
  Uuid surface = Uuid::random();
  std::shared_ptr<FakeSimulator> simulator = std::make_shared<FakeSimulator>();
};

TEST_F(InputInjectorSimulatorTest, ATouchBegunOutsideTheScreenIsDroppedWithWhatFollows) {
  injector->deliver(touch(SimulatorTouchPhase::began, {0.1, 0.5}));
  injector->deliver(touch(SimulatorTouchPhase::moved, {0.5, 0.5}));
  injector->deliver(touch(SimulatorTouchPhase::ended, {0.5, 0.5}));
  EXPECT_TRUE(simulator->channel->sent.empty());
  EXPECT_TRUE(sink->take().empty());
}

TEST_F(InputInjectorSimulatorTest, MovesOutsideAreClampedAndRetargetingEndsTheTouch) {
  injector->deliver(touch(SimulatorTouchPhase::began, {0.5, 0.5}));
  injector->deliver(touch(SimulatorTouchPhase::moved, {0.9, 0.5}));
  auto& sent = simulator->channel->sent;
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].phase, 0);
  EXPECT_EQ(sent[0].point, (NormalizedPoint{0.5, 0.5}));
  EXPECT_EQ(sent[1].phase, 1);
  EXPECT_EQ(sent[1].point, (NormalizedPoint{1, 0.5}));
  const auto old = simulator->channel;
  injector->setSurface(Uuid::random(), nullptr);
  ASSERT_EQ(old->sent.size(), 3u);
  EXPECT_EQ(old->sent[2].phase, 2);
  EXPECT_EQ(old->sent[2].point, (NormalizedPoint{1, 0.5}));
}

TEST_F(InputInjectorSimulatorTest, HomeEndsThePressAndOnlyTouchesReachTheSimulator) {
  injector->deliver(touch(SimulatorTouchPhase::began, {0.5, 0.5}));
  InputPacket home = packet(InputEvent::SimulatorHome{});
  home.surfaceID = surface;
  injector->deliver(home);
  EXPECT_EQ(simulator->channel->sent.back().phase, 2);
  EXPECT_EQ(simulator->channel->homes, 1);
  InputPacket k = packet(key(4, true));
  k.surfaceID = surface;
  injector->deliver(k);
  injector->copySelection();
  delivery.runUntilIdle();
  EXPECT_TRUE(sink->take().empty());
  EXPECT_FALSE(injector->isDigitizerInterrupted());
  simulator->channel->interrupted = true;
  EXPECT_TRUE(injector->isDigitizerInterrupted());
}

}  // namespace
}  // namespace hx
