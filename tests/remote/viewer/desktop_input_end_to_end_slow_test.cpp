// The person driving the host's desktop from the viewer, end to end
// (desktop_viewer_end_to_end.h): real pointer and keys on the viewer's
// window in this process, a game controller in HalvixRemoteDriven's process,
// and the host's terminal in a local window.

#include <QToolButton>

#include "platform/input/xtest_event_sink.h"
#include "platform/lockeduse/screen_state_rules.h"
#include "tests/common/terminal/terminal_peers.h"
#include "tests/remote/viewer/desktop_viewer_end_to_end.h"
#include "tests/support/virtual_game_controller.h"
#include "tests/support/x_input_recorder.h"

namespace hx {
namespace {

using test::DesktopViewerEndToEnd;

class DesktopInputEndToEnd : public DesktopViewerEndToEnd {
 protected:
  // The viewer's whole window, connected and showing the host's desktop.
  void viewConnected(const RelayCredentials& credentials) {
    view(credentials, VideoCompression::automatic, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return status().text == DesktopLink::kConnected && surface_->desktopWidth() > 0; },
                                test::kHostAnswerLimitMs))
        << status().text << progress();
  }

  // Where the host's pointer is, in its screen's pixels.
  input::DesktopPoint hostPointer() { return hostInput_->pointerLocation(); }

  std::unique_ptr<input::XTestEventSink> hostInput_;
};

TEST_F(DesktopInputEndToEnd, ThePersonsPointerAndKeysDriveTheHostsDesktop) {
  world_->startHost();
  const RelayCredentials credentials = pairDevice();
  hostInput_ = input::XTestEventSink::open(world_->xvfb().name());
  test::XInputRecorder recorder(world_->xvfb().name());
  viewConnected(credentials);

  // The person's own pointer and keyboard on this side: XTest on the
  // viewer's display.
  const auto local = input::XTestEventSink::open(std::getenv("DISPLAY"));
  ASSERT_TRUE(local);
  const double width = surface_->width();
  const double height = surface_->height();
  const double scale = std::min(width / surface_->desktopWidth(), height / surface_->desktopHeight());
  const double left = (width - surface_->desktopWidth() * scale) / 2;
  const double top = (height - surface_->desktopHeight() * scale) / 2;
  const struct {
    double x;
    double y;
  } targets[] = {{0.5, 0.5}, {0.25, 0.75}};
  for (const auto& t : targets) {
    const QPoint inView(static_cast<int>(left + t.x * surface_->desktopWidth() * scale),
                        static_cast<int>(top + t.y * surface_->desktopHeight() * scale));
    const QPoint onScreen = surface_->mapToGlobal(inView);
    const input::DesktopPoint at{double(onScreen.x()), double(onScreen.y())};
    local->post(input::PointerMoved{at, std::nullopt, {}, 0});
    local->post(input::ButtonChanged{input::MouseButton::left, true, at, 1, {}, 0});
    local->post(input::ButtonChanged{input::MouseButton::left, false, at, 1, {}, 0});
    local->sync();
    const double wantX = t.x * surface_->desktopWidth();
    const double wantY = t.y * surface_->desktopHeight();
    // One view pixel spans several of the host's.
    const double slack = 1 / scale + 1;
    EXPECT_TRUE(QTest::qWaitFor([&] {
      const auto p = hostPointer();
      return std::abs(p.x - wantX) <= slack && std::abs(p.y - wantY) <= slack;
    }, test::kHostAnswerLimitMs))
        << "wanted " << wantX << "," << wantY << " got " << hostPointer().x << "," << hostPointer().y;
  }

  ASSERT_TRUE(QTest::qWaitFor([&] { return surface_->hasFocus(); }));
  recorder.collect();
  // One key after the other has arrived: a release and a press of one key
  // at the same server time would read as an automatic repeat.
  std::u32string typed;
  for (const char c : std::string("hello")) {
    local->post(input::KeyChanged{.keysym = std::uint32_t(c), .down = true});
    local->post(input::KeyChanged{.keysym = std::uint32_t(c), .down = false});
    local->sync();
    const std::size_t expected = typed.size() + 1;
    EXPECT_TRUE(QTest::qWaitFor([&] {
      typed += test::XInputRecorder::typed(recorder.collect());
      return typed.size() >= expected;
    }, test::kHostAnswerLimitMs)) << "waiting for " << c;
  }
  EXPECT_TRUE(typed == U"hello") << typed.size() << " characters typed";
  closeViewer();
}

TEST_F(DesktopInputEndToEnd, TerminalOpensTheHostsShellInALocalWindow) {
  world_->startHost();
  const RelayCredentials credentials = pairDevice();
  test::TmuxLauncher tmux(home_.path());
  terminal_ = RemoteTerminal::Options{.helper = test::terminalHelper(), .temporaryFolder = home_.path(), .launcher = &tmux};
  viewConnected(credentials);
  bool offered = false;
  runOnAndWait(model_.loop(), [&] { offered = link_->offersTerminal(); });
  ASSERT_TRUE(offered) << "the host offers its terminal";
  // As the program's window does with what the model publishes.
  viewer_->showTerminalButton(offered);
  auto* terminal = viewer_->findChild<QToolButton*>(DesktopViewerWindow::kTerminal);
  ASSERT_NE(terminal, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return terminal->isVisible(); }));

  QTest::mouseClick(terminal, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return tmux.opened(); }, test::kHostAnswerLimitMs));
  tmux.typeText(test::markerCommand("viewer"));
  tmux.sendKeys({"Enter"});
  EXPECT_TRUE(QTest::qWaitFor([&] { return tmux.pane().find(test::marker("viewer")) != std::string::npos; },
                              static_cast<int>(test::kShellLimit.count() * 1000)))
      << tmux.pane();

  // The session's end closes the window.
  closeViewer();
  EXPECT_TRUE(QTest::qWaitFor([&] { return tmux.pane().empty(); }, test::kHostAnswerLimitMs)) << tmux.pane();
}

// A computer whose logind knows no session of the user and whose X display
// cannot say whether its screen saver shows: the viewer says why there is no
// picture, and the Terminal button why it opens nothing yet.
TEST_F(DesktopInputEndToEnd, WithoutALockStateTheViewerAndItsTerminalButtonSayWhy) {
  drawing_.reset();
  world_ = std::make_unique<test::HostUserSession>(
      std::filesystem::path(), test::HostUserSession::Desktop::x11,
      test::HostUserSession::Options{.loginSession = false, .displayScreenSaver = false});
  ::setenv("SSL_CERT_FILE", world_->relay().caFile().c_str(), 1);
  world_->startHost();
  const RelayCredentials credentials = pairDevice();
  test::TmuxLauncher tmux(home_.path());
  terminal_ = RemoteTerminal::Options{
      .helper = test::terminalHelper(), .temporaryFolder = home_.path(), .launcher = &tmux};
  view(credentials, VideoCompression::automatic, true);
  const std::string refusal = std::string(lockeduse::ScreenStateWording::cannotTell) +
                              std::string(lockeduse::ScreenStateWording::nothingAnswers);
  ASSERT_TRUE(QTest::qWaitFor([&] { return status().text == refusal; }, test::kHostAnswerLimitMs))
      << status().text;

  bool offered = false;
  runOnAndWait(model_.loop(), [&] { offered = link_->offersTerminal(); });
  ASSERT_TRUE(offered);
  viewer_->showTerminalButton(offered);
  auto* terminal = viewer_->findChild<QToolButton*>(DesktopViewerWindow::kTerminal);
  ASSERT_NE(terminal, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return terminal->isVisible(); }));
  QTest::mouseClick(terminal, Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return status().text == DesktopLink::kTerminalNeedsSession; }))
      << status().text;
  EXPECT_FALSE(tmux.opened());
  closeViewer();
}

TEST_F(DesktopInputEndToEnd, AControllerInHalvixRemoteTypesAndMovesThePointer) {
  world_->startHost();
  const RelayCredentials credentials = pairDevice();
  const std::string hostID = credentials.device.hostID;
  hostInput_ = input::XTestEventSink::open(world_->xvfb().name());
  test::XInputRecorder recorder(world_->xvfb().name());
  test::RemoteProcess device(deviceEnvironment(), home_ / "remote-stderr.txt");
  const auto ok = Json{{"ok", true}};
  ASSERT_EQ(device.request({{"op", "view"}, {"id", hostID}}), ok);
  ASSERT_TRUE(test::eventually([&] { return device.request({{"op", "viewer"}, {"id", hostID}})["status"] == DesktopLink::kConnected; }))
      << device.request({{"op", "viewer"}, {"id", hostID}}).dump();
  ASSERT_EQ(device.request({{"op", "enableGamepad"}, {"id", hostID}}), ok);
  ASSERT_EQ(device.request({{"op", "viewerActive"}, {"id", hostID}, {"active", true}}), ok);
  ASSERT_EQ(device.request({{"op", "attachPad"}, {"name", "Test Pad"}}), ok);
  ASSERT_TRUE(test::eventually([&] { return !device.request({{"op", "viewer"}, {"id", hostID}})["gamepad"]["selected"].get<std::string>().empty(); }));

  // A held until the host has the space bar down: the controller is read
  // sixty times a second, and a press shorter than that may fall between.
  recorder.collect();
  ASSERT_EQ(device.request({{"op", "padButton"}, {"button", test::VirtualGameController::kButtonA}, {"down", true}}), ok);
  std::vector<test::XInputRecorder::Event> events;
  const auto saw = [&](test::XInputRecorder::Event::Kind kind) {
    return test::eventually([&] {
      for (const auto& e : recorder.collect()) events.push_back(e);
      return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.kind == kind; });
    });
  };
  ASSERT_TRUE(saw(test::XInputRecorder::Event::Kind::keyPress));
  ASSERT_EQ(device.request({{"op", "padButton"}, {"button", test::VirtualGameController::kButtonA}, {"down", false}}), ok);
  EXPECT_TRUE(saw(test::XInputRecorder::Event::Kind::keyRelease));
  EXPECT_TRUE(test::XInputRecorder::typed(events) == U" ") << test::XInputRecorder::typed(events).size() << " characters typed";
  EXPECT_TRUE(recorder.keysDown().empty());

  // The first move goes from the middle, where the viewer's pointer starts;
  // then each poll moves further right while the stick stays pushed, a
  // little past the dead zone: slowly enough to see it on its way.
  const double before = hostPointer().x;
  ASSERT_EQ(device.request({{"op", "padAxis"}, {"axis", test::VirtualGameController::kAxisRightX}, {"value", 9830}}), ok);
  ASSERT_TRUE(test::eventually([&] { return hostPointer().x != before; })) << before;
  const double first = hostPointer().x;
  EXPECT_TRUE(test::eventually([&] { return hostPointer().x > first + 50; })) << first << " " << hostPointer().x;
  EXPECT_EQ(device.request({{"op", "quit"}}), ok);
  EXPECT_EQ(device.wait(), 0);
}

}  // namespace
}  // namespace hx
