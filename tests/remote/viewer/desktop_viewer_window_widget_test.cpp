// The viewer's window on a private Xvfb (its default US keyboard map),
// driven in this process: the person's pointer and keys on the surface as
// the session's input events, and the controller page.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include "remote/viewer/qt/desktop_frame_sink.h"
#include "remote/viewer/qt/desktop_video_surface.h"
#include "remote/viewer/qt/desktop_viewer_window.h"
#include "remote/viewer/qt/remote_lock_button.h"
#include "remote/viewer/qt/remote_unlock_prompt.h"
#include "tests/support/qt/pinned_mesa_driver.h"
#include "tests/support/qt/qt_on_xvfb.h"
#include "tests/support/test_pictures.h"

namespace hx {
namespace {

class DesktopViewerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::qtApplication() == nullptr) GTEST_SKIP() << test::qtMissingReason;
    window_ = std::make_unique<DesktopViewerWindow>("Studio");
    window_->onInput = [this](const InputEvent& e) { sent_.push_back(e); };
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    window_->activateWindow();
    surface().setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return surface().hasFocus(); }));
  }

  DesktopVideoSurface& surface() { return window_->surface(); }

  // A desktop far narrower than the surface, so bars stand left and right.
  void showNarrowDesktop() {
    auto picture = std::make_shared<test::MemoryPicture>(PixelBuffer::Format::i420, 100, 1000);
    surface().sink()->renderFrame(DesktopFrame::of(picture, 0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return surface().desktopWidth() == 100; }));
  }

  void key(QEvent::Type type, quint32 keycode, Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool repeat = false) {
    QKeyEvent event(type, Qt::Key_unknown, modifiers, keycode, 0, 0, QString(), repeat);
    QApplication::sendEvent(&surface(), &event);
  }

  std::vector<InputEvent> take() { return std::exchange(sent_, {}); }

  std::vector<InputEvent> sent_;
  std::unique_ptr<DesktopViewerWindow> window_;
};

InputEvent keyEvent(std::uint16_t hid, bool down, KeyModifiers modifiers = {}, bool repeat = false) {
  return InputEvent::Key{.hid = hid, .down = down, .modifiers = modifiers, .isRepeat = repeat};
}

TEST_F(DesktopViewerWindowTest, KeysGoByTheirUnshiftedSymbolsUsage) {
  const struct {
    const char* what;
    quint32 keycode;
    Qt::KeyboardModifiers modifiers;
    bool repeat;
    std::vector<InputEvent> expected;
  } cases[] = {
      {"a", 38, Qt::NoModifier, false, {keyEvent(4, true)}},
      {"Shift+1", 10, Qt::ShiftModifier, false, {keyEvent(30, true, KeyModifiers::shift)}},
      {"keypad Enter", 104, Qt::KeypadModifier, false, {keyEvent(88, true)}},
      {"right Alt", 108, Qt::AltModifier, false, {keyEvent(230, true, KeyModifiers::option)}},
      {"a repeated", 38, Qt::NoModifier, true, {keyEvent(4, true, {}, true)}},
      {"Print, which has no usage", 107, Qt::NoModifier, false, {}},
  };
  for (const auto& c : cases) {
    key(QEvent::KeyPress, c.keycode, c.modifiers, c.repeat);
    EXPECT_EQ(take(), c.expected) << c.what;
  }
  key(QEvent::KeyRelease, 38, Qt::NoModifier, true);
  EXPECT_TRUE(take().empty()) << "a repeat's release is not sent";
  key(QEvent::KeyRelease, 38);
  EXPECT_EQ(take(), std::vector<InputEvent>{keyEvent(4, false)});
}

TEST_F(DesktopViewerWindowTest, LosingFocusReleasesEverythingOnce) {
  key(QEvent::KeyPress, 38);
  take();
  surface().clearFocus();
  window_->hide();
  EXPECT_EQ(take(), std::vector<InputEvent>{InputEvent::ReleaseAll{}});
}

TEST_F(DesktopViewerWindowTest, PointerActsOnThePictureOnly) {
  showNarrowDesktop();
  const int middleY = surface().height() / 2;
  QTest::mouseClick(&surface(), Qt::LeftButton, Qt::NoModifier, QPoint(3, middleY));
  for (const auto& e : take()) EXPECT_FALSE(e.is<InputEvent::Button>()) << "a click on the bars sends nothing";

  const QPoint centre(surface().width() / 2, middleY);
  QTest::mousePress(&surface(), Qt::LeftButton, Qt::NoModifier, centre);
  QTest::mouseMove(&surface(), QPoint(surface().width() - 2, middleY));
  QTest::mouseRelease(&surface(), Qt::LeftButton, Qt::NoModifier, QPoint(surface().width() - 2, middleY));
  std::vector<InputEvent> buttons;
  for (const auto& e : take()) {
    if (e.is<InputEvent::Button>()) buttons.push_back(e);
  }
  ASSERT_EQ(buttons.size(), 2u);
  const auto& press = *buttons[0].get<InputEvent::Button>();
  const auto& release = *buttons[1].get<InputEvent::Button>();
  EXPECT_TRUE(press.down);
  EXPECT_NEAR(press.point.x, 0.5, 0.02);
  EXPECT_FALSE(release.down);
  EXPECT_EQ(release.point.x, 1.0) << "the drag ended at the picture's edge";
}

TEST_F(DesktopViewerWindowTest, TheControllerPageShowsAndReportsItsChanges) {
  bool showing = false;
  std::vector<GamepadProfile> profiles;
  std::vector<std::string> choices;
  window_->onGamepadShowing = [&](bool s) { showing = s; };
  window_->onGamepadProfile = [&](const GamepadProfile& p) { profiles.push_back(p); };
  window_->onGamepadSelect = [&](const std::string& id) { choices.push_back(id); };
  GamepadProfile stored;
  stored.bindings["A"] = "k100";
  window_->showGamepad({.profile = stored, .controllers = {}, .selected = ""});

  auto* button = window_->findChild<QToolButton*>(DesktopViewerWindow::kController);
  ASSERT_NE(button, nullptr);
  QTest::mouseClick(button, Qt::LeftButton);
  auto* dialog = window_->findChild<QDialog*>("gamepadMapping");
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->isVisible(); }));
  EXPECT_TRUE(showing);
  EXPECT_EQ(dialog->size(), QSize(520, 650));

  auto* picker = dialog->findChild<QComboBox*>("controllerPicker");
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(picker->count(), 1);
  EXPECT_EQ(picker->itemText(0), "Choose");
  EXPECT_TRUE(dialog->findChild<QLabel*>("connectHint")->isVisibleTo(dialog));
  EXPECT_EQ(dialog->findChild<QComboBox*>("binding A")->currentIndex(), -1) << "k100 is not in the catalog";
  EXPECT_EQ(dialog->findChild<QLabel*>("deadZoneText")->text(), "Dead zone: 20%");

  window_->showGamepad({.profile = stored, .controllers = {{"4", "Pad"}, {"6", "Pad"}}, .selected = "4"});
  EXPECT_EQ(picker->count(), 3);
  EXPECT_EQ(picker->itemText(2), "Pad · 2");
  EXPECT_FALSE(dialog->findChild<QLabel*>("connectHint")->isVisibleTo(dialog));

  auto* deadZone = dialog->findChild<QSlider*>("Dead zone");
  deadZone->setValue(290);
  ASSERT_FALSE(profiles.empty());
  EXPECT_DOUBLE_EQ(profiles.back().deadzone, 0.29);
  EXPECT_EQ(dialog->findChild<QLabel*>("deadZoneText")->text(), "Dead zone: 28%");

  dialog->findChild<QCheckBox*>("enableController")->click();
  EXPECT_TRUE(profiles.back().enabled);
  dialog->findChild<QPushButton*>("resetDefaults")->click();
  EXPECT_EQ(profiles.back().bindings, GamepadProfile::defaultBindings());
  EXPECT_TRUE(profiles.back().enabled);
  EXPECT_DOUBLE_EQ(profiles.back().deadzone, 0.29);

  dialog->findChild<QPushButton*>("gamepadDone")->click();
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_FALSE(showing);
}

TEST_F(DesktopViewerWindowTest, TheUnlockPromptAnswersOnceHoweverItClosesAndTheLockButtonFollowsTheComputer) {
  std::vector<bool> answers;
  int locks = 0;
  window_->onUnlockAnswer = [&](bool unlock) { answers.push_back(unlock); };
  window_->onLock = [&] { ++locks; };
  auto* lock = window_->findChild<QToolButton*>(RemoteLockButton::kTitle);
  ASSERT_NE(lock, nullptr);
  EXPECT_FALSE(lock->isVisible()) << "no lock for a computer without remote unlock";
  EXPECT_EQ(window_->findChild<QDialog*>("unlockPrompt"), nullptr) << "the prompt takes no room until asked";

  window_->showAccess(false, true);
  EXPECT_TRUE(lock->isVisible());
  QTest::mouseClick(lock, Qt::LeftButton);
  EXPECT_EQ(locks, 1);

  struct Case {
    const char* what;
    std::function<void(QDialog&)> close;
    std::vector<bool> answers;
  };
  const std::vector<Case> cases = {
      {"Unlock and connect",
       [](QDialog& d) { d.findChild<QPushButton*>(RemoteUnlockPrompt::kUnlock)->click(); }, {true}},
      {"Cancel", [](QDialog& d) { d.findChild<QPushButton*>(RemoteUnlockPrompt::kCancel)->click(); }, {false}},
      {"Escape", [](QDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, {false}},
      {"taken back", [this](QDialog&) { window_->showAccess(false, true); }, {}},
  };
  for (const auto& c : cases) {
    answers.clear();
    window_->showAccess(true, true);
    auto* prompt = window_->findChild<QDialog*>("unlockPrompt");
    ASSERT_NE(prompt, nullptr) << c.what;
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompt->isVisible(); })) << c.what;
    EXPECT_EQ(prompt->windowTitle(), "Mac locked");
    EXPECT_TRUE(prompt->isModal());
    EXPECT_NE(prompt->findChild<QLabel*>(), nullptr);
    c.close(*prompt);
    EXPECT_FALSE(prompt->isVisible()) << c.what;
    EXPECT_EQ(answers, c.answers) << c.what;
    // A state from before the answer reached the model does not bring it
    // back; the model's own answer does.
    window_->showAccess(true, true);
    EXPECT_EQ(prompt->isVisible(), c.answers.empty()) << c.what;
    window_->showAccess(false, true);
  }
  window_->showAccess(false, false);
  EXPECT_FALSE(lock->isVisible());
}

}  // namespace
}  // namespace hx
