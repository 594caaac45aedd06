#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/posix_file.h"
#include "platform/display/randr_display_server.h"
#include "platform/input/xtest_event_sink.h"
#include "platform/lockeduse/x11_privacy_curtain.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/temp_folder.h"
#include "tests/support/x_drawing_client.h"
#include "tests/support/x_input_recorder.h"
#include "tests/support/x_local_input.h"
#include "tests/support/xvfb_display.h"

namespace hx::lockeduse {
namespace {

constexpr std::uint32_t sessionGreen = 0x20c040;
constexpr std::uint32_t localRed = 0xc02020;

// A private Xvfb with one physical output of 1280 x 800 at the origin and
// the remote user's virtual display (a monitor without outputs) to its right.
class PrivacyCurtainOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    xvfb = std::make_unique<test::XvfbDisplay>(
        test::XvfbDisplay::Options{.width = 2560, .height = 800});
    auto server = display::RandrDisplayServer::open(xvfb->name());
    auto layout = server->layout();
    const std::uint32_t mode = server->createMode(display::DisplayMode::withRefresh(1280, 800, 60));
    server->addOutputMode(layout.outputs[0].id, mode);
    server->setCrtc(layout.crtcs[0].id, 0, 0, mode, 1, {layout.outputs[0].id});
    server->setScreenSize(2560, 800);
    server->setMonitor(
        display::VirtualMonitor{"Halvix Remote Desktop", {1280, 0, 1280, 800}, 338, 211});
    sink = input::XTestEventSink::open(xvfb->name());
    local = std::make_unique<test::XLocalInput>(xvfb->name());
  }

  std::unique_ptr<X11PrivacyCurtain> curtain() {
    const auto sources = sink->sources();
    auto made = std::make_unique<X11PrivacyCurtain>(
        loop,
        X11PrivacyCurtain::Parts{xvfb->name(), record(), {sources.pointer, sources.keyboard}});
    made->onLocalInput = [this] { ++localInputs; };
    return made;
  }
  std::filesystem::path record() const { return floatedDevicesRecord(folder.path()); }
  void typeThroughTheHost(std::uint32_t keysym) {
    for (const bool down : {true, false})
      sink->post(input::KeyChanged{.keysym = keysym, .down = down});
    sink->sync();
  }

  std::unique_ptr<test::XvfbDisplay> xvfb;
  std::unique_ptr<input::XTestEventSink> sink;
  std::unique_ptr<test::XLocalInput> local;
  ManualEventLoop loop;
  test::TempFolder folder;
  int localInputs = 0;
};

TEST_F(PrivacyCurtainOnXvfb, CoversThePhysicalMonitorOnlySoTheSessionDisplayShowsTheClient) {
  test::XDrawingClient client(xvfb->name());
  client.createWindow({0, 0, 2560, 800}, localRed);
  client.fill(client.createWindow({1280, 0, 1280, 800}, sessionGreen), {0, 0, 1280, 800},
              sessionGreen);
  client.sync();
  auto c = curtain();
  const auto windows = c->cover();
  ASSERT_EQ(windows.size(), 1u);
  for (const auto& [x, y] : {std::pair{0, 0}, {640, 400}, {1279, 799}})
    EXPECT_EQ(local->pixel(x, y), 0u) << x;
  for (const auto& [x, y] : {std::pair{1280, 0}, {1920, 400}, {2559, 799}}) {
    EXPECT_EQ(local->pixel(x, y), sessionGreen) << x;
  }
  // Taken down, the curtain shows the desktop again.
  c->uncover();
  EXPECT_EQ(local->pixel(640, 400), localRed);
}

TEST_F(PrivacyCurtainOnXvfb, HostInputReachesTheSessionLocalInputNeverDoesAndIsSeen) {
  test::XInputRecorder session(xvfb->name());
  auto c = curtain();
  c->isolateLocalInput();
  EXPECT_TRUE(local->floating("Xvfb keyboard"));
  EXPECT_TRUE(local->floating("Xvfb mouse"));
  EXPECT_TRUE(std::filesystem::exists(record()));

  typeThroughTheHost('h');
  ASSERT_TRUE(
      loop.runUntil([&] { return test::XInputRecorder::typed(session.collect()) == U"h"; }));
  loop.runUntilIdle();
  EXPECT_EQ(localInputs, 0);

  local->type(38);  // 'a' on a US keyboard
  ASSERT_TRUE(loop.runUntil([&] { return localInputs > 0; }));
  EXPECT_TRUE(session.collect().empty());
  EXPECT_TRUE(c->inputWatchIntact());

  c->restoreLocalInput();
  EXPECT_FALSE(local->floating("Xvfb keyboard"));
  EXPECT_FALSE(local->floating("Xvfb mouse"));
  EXPECT_FALSE(std::filesystem::exists(record()));
  // Given back, the keyboard types into the session again.
  local->type(38);
  ASSERT_TRUE(
      loop.runUntil([&] { return test::XInputRecorder::typed(session.collect()) == U"a"; }));
}

// A key typed while the curtain waits for one of its own replies is read off
// the socket together with that reply; it must still count as local input.
TEST_F(PrivacyCurtainOnXvfb, LocalInputReadAlongWithAReplyIsSeen) {
  auto c = curtain();
  c->isolateLocalInput();
  loop.runUntilIdle();
  struct Case {
    std::string call;
    std::function<void()> before;
    std::function<void()> during;
  };
  const std::vector<Case> cases = {
      {"inputWatchIntact", [] {}, [&] { EXPECT_TRUE(c->inputWatchIntact()); }},
      {"cover", [] {}, [&] { EXPECT_EQ(c->cover().size(), 1u); }},
      {"uncover", [&] { c->cover(); }, [&] { c->uncover(); }},
      {"isolateLocalInput", [] {}, [&] { c->isolateLocalInput(); }},
  };
  for (const auto& test : cases) {
    test.before();
    loop.runUntilIdle();
    localInputs = 0;
    // Typed and through the server before the curtain asks: the key's raw
    // events are on the curtain's socket ahead of its reply.
    local->type(38);
    test.during();
    EXPECT_EQ(localInputs, 0) << test.call << " reported local input from inside the call";
    EXPECT_TRUE(loop.runUntil([&] { return localInputs > 0; }, Seconds(5))) << test.call;
  }
  c->restoreLocalInput();
}

TEST_F(PrivacyCurtainOnXvfb, ADeviceAttachedAgainByAnotherProgramBreaksTheWatch) {
  auto c = curtain();
  c->isolateLocalInput();
  ASSERT_TRUE(c->inputWatchIntact());
  local->attach(local->device("Xvfb keyboard")->id, local->device("Virtual core keyboard")->id);
  EXPECT_FALSE(c->inputWatchIntact());
  c->restoreLocalInput();
}

TEST_F(PrivacyCurtainOnXvfb, DevicesOfAKilledGuardComeBackFromTheRecord) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The guard: it floats the devices and is killed while it holds them.
    ManualEventLoop childLoop;
    const auto sources = sink->sources();
    X11PrivacyCurtain guard(
        childLoop,
        X11PrivacyCurtain::Parts{xvfb->name(), record(), {sources.pointer, sources.keyboard}});
    guard.isolateLocalInput();
    (void)::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_TRUE(local->floating("Xvfb keyboard"));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(local->floating("Xvfb keyboard"));

  ASSERT_TRUE(restoreFloatedInputDevices(xvfb->name(), record()));
  EXPECT_FALSE(local->floating("Xvfb keyboard"));
  EXPECT_FALSE(local->floating("Xvfb mouse"));
  EXPECT_EQ(local->device("Xvfb keyboard")->attachment, local->device("Virtual core keyboard")->id);
  EXPECT_FALSE(std::filesystem::exists(record()));
  // Nothing recorded: nothing to do.
  EXPECT_TRUE(restoreFloatedInputDevices(xvfb->name(), record()));
}

}  // namespace
}  // namespace hx::lockeduse
