#include <gtest/gtest.h>

#include "host/input/input_injector.h"
#include "platform/display/randr_display_server.h"
#include "platform/input/xtest_event_sink.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/x_input_recorder.h"
#include "tests/support/xvfb_display.h"

namespace hx {
namespace {

using Kind = test::XInputRecorder::Event::Kind;

// X modifier bits.
constexpr std::uint32_t kLockMask = 0x2;
constexpr std::uint32_t kControlMask = 0x4;

// The injector with the real XTest sink and RandR geometry against a private
// Xvfb of 1920 x 1080, and a client that records what the server delivers.
class InputInjectorOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    xvfb = std::make_unique<test::XvfbDisplay>();
    sink = input::XTestEventSink::open(xvfb->name());
    displays = display::RandrDisplayServer::open(xvfb->name());
    recorder = std::make_unique<test::XInputRecorder>(xvfb->name());
    const auto online = displays->displays();
    ASSERT_EQ(online.size(), 1u);
    screen = online[0];
    injector = InputInjector::create(delivery, sink, displays,
                                     {.sessionID = session, .displayID = screen.id});
  }

  void deliver(InputEvent event) {
    InputPacket p;
    p.sessionID = session;
    p.sequence = ++sequence;
    p.event = std::move(event);
    injector->deliver(p);
  }
  std::vector<test::XInputRecorder::Event> received() {
    sink->sync();
    return recorder->collect();
  }

  std::unique_ptr<test::XvfbDisplay> xvfb;
  std::shared_ptr<input::XTestEventSink> sink;
  std::shared_ptr<display::RandrDisplayServer> displays;
  std::unique_ptr<test::XInputRecorder> recorder;
  display::DisplayInfo screen;
  ManualEventLoop delivery;
  Uuid session = Uuid::random();
  std::uint64_t sequence = 0;
  std::shared_ptr<InputInjector> injector;
};

TEST_F(InputInjectorOnXvfb, APointerMoveLandsOnTheMappedPixel) {
  EXPECT_EQ(screen.bounds, (display::DisplayRect{0, 0, 1920, 1080}));
  struct Case {
    NormalizedPoint point;
    int x, y;
  };
  for (const auto& c : {Case{{0, 0}, 0, 0}, Case{{1, 1}, 1919, 1079}, Case{{0.25, 0.5}, 480, 540},
                        Case{{0.5, 0.25}, 960, 270}}) {
    deliver(InputEvent::Move{c.point});
    const auto events = received();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, Kind::motion);
    EXPECT_EQ(events.back().x, c.x);
    EXPECT_EQ(events.back().y, c.y);
    EXPECT_EQ(sink->pointerLocation(), (input::DesktopPoint{double(c.x), double(c.y)}));
  }
}

TEST_F(InputInjectorOnXvfb, ClicksAndADragReachAClientFromTheXTestDevice) {
  const auto sources = sink->sources();
  ASSERT_NE(sources.pointer, 0);
  ASSERT_NE(sources.keyboard, 0);
  deliver(InputEvent::Button{1, true, {0.5, 0.5}, 1});
  deliver(InputEvent::Button{1, false, {0.5, 0.5}, 1});
  deliver(InputEvent::Button{0, true, {0.1, 0.1}, 1});
  deliver(InputEvent::Move{{0.2, 0.1}});
  deliver(InputEvent::Move{{0.3, 0.2}});
  deliver(InputEvent::Button{0, false, {0.3, 0.2}, 1});
  std::vector<test::XInputRecorder::Event> presses;
  std::vector<test::XInputRecorder::Event> drags;
  for (const auto& e : received()) {
    EXPECT_EQ(e.sourceDevice, sources.pointer);
    if (e.kind == Kind::buttonPress || e.kind == Kind::buttonRelease) presses.push_back(e);
    if (e.kind == Kind::motion && (e.buttons & 2)) drags.push_back(e);
  }
  ASSERT_EQ(presses.size(), 4u);
  EXPECT_EQ(presses[0].kind, Kind::buttonPress);
  EXPECT_EQ(presses[0].detail, 3u);
  EXPECT_EQ(presses[1].kind, Kind::buttonRelease);
  EXPECT_EQ(presses[2].detail, 1u);
  EXPECT_EQ(presses[2].x, 192);
  EXPECT_EQ(presses[2].y, 108);
  EXPECT_EQ(presses[3].kind, Kind::buttonRelease);
  EXPECT_EQ(presses[3].x, 576);
  EXPECT_EQ(presses[3].y, 216);
  // Both moves drag; the release's own move to its point may add one more.
  ASSERT_GE(drags.size(), 2u);
  EXPECT_EQ(drags[0].x, 384);
  EXPECT_EQ(drags[1].x, 576);
}

TEST_F(InputInjectorOnXvfb, ScrollingTurnsPixelsIntoWheelSteps) {
  deliver(InputEvent::Scroll{0, 120, 1, std::nullopt, NormalizedPoint{0.5, 0.5}});
  deliver(InputEvent::Scroll{-60, -10, 3, std::nullopt, std::nullopt});
  std::vector<std::uint32_t> wheel;
  for (const auto& e : received()) {
    if (e.kind == Kind::buttonPress) wheel.push_back(e.detail);
  }
  // 120 px up: two steps and 20 left over; then 10 px down uses the 20 px
  // up (10 px remain, not a step) and 60 px right is one step.
  EXPECT_EQ(wheel, (std::vector<std::uint32_t>{4, 4, 7}));
}

TEST_F(InputInjectorOnXvfb, KeysAndTextArriveExactlyIncludingCharactersOutsideTheMap) {
  ASSERT_GT(sink->spareKeycodeCount(), 8u);
  // h i with Shift from the flags only, then a held Shift key for "!".
  deliver(InputEvent::Key{11, true, KeyModifiers::shift, false});
  deliver(InputEvent::Key{11, false, KeyModifiers::shift, false});
  deliver(InputEvent::Key{12, true, {}, false});
  deliver(InputEvent::Key{12, false, {}, false});
  deliver(InputEvent::Key{225, true, KeyModifiers::shift, false});
  deliver(InputEvent::Key{30, true, KeyModifiers::shift, false});
  deliver(InputEvent::Key{30, false, KeyModifiers::shift, false});
  deliver(InputEvent::Key{225, false, {}, false});
  deliver(InputEvent::Key{40, true, {}, false});
  deliver(InputEvent::Key{40, false, {}, false});
  const std::string text = "Grüße, Ünïcödé ✓ € 日本語 😀 ~\t{x}";
  deliver(InputEvent::Text{text});
  const auto events = received();
  EXPECT_EQ(test::XInputRecorder::typed(events), U"Hi!\nGrüße, Ünïcödé ✓ € 日本語 😀 ~\t{x}");
  for (const auto& e : events) EXPECT_EQ(e.sourceDevice, sink->sources().keyboard);
  EXPECT_TRUE(recorder->keysDown().empty());
}

TEST_F(InputInjectorOnXvfb, TextIgnoresHeldModifiersAndCapsLock) {
  deliver(InputEvent::Key{57, true, KeyModifiers::capsLock, false});
  deliver(InputEvent::Key{57, false, KeyModifiers::capsLock, false});
  deliver(InputEvent::Key{224, true, KeyModifiers::control, false});
  deliver(InputEvent::Text{"aB"});
  deliver(InputEvent::Key{224, false, {}, false});
  std::u32string typed;
  for (const auto& e : received()) {
    if (e.kind != Kind::keyPress || e.character == 0) continue;
    EXPECT_EQ(e.modifiers & (kControlMask | kLockMask), 0u) << char(e.character);
    typed.push_back(e.character);
  }
  EXPECT_EQ(typed, U"aB");
}

TEST_F(InputInjectorOnXvfb, EveryHeldKeyAndButtonIsReleasedWhenTheSessionEnds) {
  deliver(InputEvent::Key{225, true, KeyModifiers::shift, false});
  deliver(InputEvent::Key{4, true, KeyModifiers::shift, false});
  deliver(InputEvent::Key{227, true, KeyModifiers::shift | KeyModifiers::command, false});
  deliver(InputEvent::Button{0, true, {0.5, 0.5}, 1});
  deliver(InputEvent::Button{2, true, {0.5, 0.5}, 1});
  sink->sync();
  EXPECT_EQ(recorder->keysDown().size(), 3u);
  EXPECT_EQ(recorder->buttonsDown(), (1u << 1) | (1u << 2));
  injector->close();
  sink->sync();
  EXPECT_TRUE(recorder->keysDown().empty());
  EXPECT_EQ(recorder->buttonsDown(), 0u);
}

TEST_F(InputInjectorOnXvfb, TheSinkLetsGoOfWhatItHoldsWhenItGoes) {
  sink->post(input::KeyChanged{0x61, true, false, false, {}, 0});
  sink->post(input::ButtonChanged{input::MouseButton::right, true, {10, 10}, 1, {}, 0});
  sink->post(input::TextTyped{u"✓", true, 0});
  sink->sync();
  EXPECT_EQ(recorder->keysDown().size(), 1u);
  injector.reset();
  sink.reset();
  EXPECT_TRUE(recorder->keysDown().empty());
  EXPECT_EQ(recorder->buttonsDown(), 0u);
}

}  // namespace
}  // namespace hx
