// Remote unlock in the host's own windows, driven in this process as a
// person drives them: the host program on its own loop thread with its real
// controller, the bridge and the shell on the GUI thread (Xvfb, no tray), on
// a computer with none of remote unlock's set-up (no system bus, the build
// tree's copy, no certification).

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <filesystem>

#include "core/protocol/locked_use_certification.h"
#include "host/app/host_program.h"
#include "host/app/qt/host_shell.h"
#include "host/app/qt/model_bridge.h"
#include "host/app/remote_unlock_settings.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/loop_thread.h"
#include "platform/runtime/run_on.h"
#include "tests/support/qt/qt_on_xvfb.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

class HostRemoteUnlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::qtApplication() == nullptr) GTEST_SKIP() << test::qtMissingReason;
    const fs::path home = home_.path();
    for (const char* folder : {"share", "config", "cache", "run"})
      fs::create_directories(home / folder);
    fs::permissions(home / "run", fs::perms::owner_all);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
    thread_ = std::make_unique<LoopThread>("halvix-model");
    runOnAndWait(thread_->loop(), [&] {
      program_ =
          std::make_unique<HostProgram>(thread_->loop(), Folders::forCurrentUser(), std::nullopt);
    });
    bridge_ = std::make_unique<ModelBridge>(thread_->loop(), *program_);
    shell_ = std::make_unique<HostShell>(*bridge_, false);
    bridge_->attach();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return topLevel("host-main") != nullptr && topLevel("host-main")->isVisible(); },
        30000));
  }

  void TearDown() override {
    if (bridge_) bridge_->detach();
    shell_.reset();
    if (program_) {
      runOnAndWait(thread_->loop(), [&] {
        program_->terminate();
        program_.reset();
      });
    }
    bridge_.reset();
    thread_.reset();
    for (QWidget* widget : QApplication::topLevelWidgets()) widget->hide();
  }

  static QWidget* topLevel(const char* name) {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (widget->objectName() == name) return widget;
    return nullptr;
  }

  QAction* hostMenuAction(const QString& prefix) const {
    auto* window = qobject_cast<QMainWindow*>(topLevel("host-main"));
    for (QAction* menu : window->menuBar()->actions()) {
      if (menu->text() != "Halvix Host" || menu->menu() == nullptr) continue;
      for (QAction* action : menu->menu()->actions())
        if (action->text().startsWith(prefix) && action->isVisible()) return action;
    }
    return nullptr;
  }

  template <class W>
  static W* in(QWidget* parent, const char* name) {
    return parent ? parent->findChild<W*>(name) : nullptr;
  }

  test::TempFolder home_;
  std::unique_ptr<LoopThread> thread_;
  std::unique_ptr<HostProgram> program_;
  std::unique_ptr<ModelBridge> bridge_;
  std::unique_ptr<HostShell> shell_;
};

TEST_F(HostRemoteUnlockTest, TheMenuLeadsToTheSectionWhichShowsTheControllerAndWhatIsMissing) {
  // The host's menu shows the state and opens the section.
  QAction* line = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (line = hostMenuAction("Remote unlock: ")) != nullptr; },
                              30000));
  EXPECT_EQ(line->text(), "Remote unlock: off");
  line->trigger();
  auto* settings = qobject_cast<QTabWidget*>(topLevel("host-settings"));
  ASSERT_NE(settings, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return settings->isVisible(); }, 10000));
  EXPECT_EQ(settings->tabText(settings->currentIndex()), "Remote unlock");

  auto* reason = in<QLabel>(settings, "remote-unlock-reason");
  auto* missing = in<QLabel>(settings, "remote-unlock-missing");
  auto* toggle = in<QCheckBox>(settings, "remote-unlock-switch");
  ASSERT_NE(reason, nullptr);
  ASSERT_NE(missing, nullptr);
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(reason->text().toStdString(), LockedUseCertification::unsupportedReason);
  EXPECT_TRUE(missing->isVisible());
  EXPECT_TRUE(missing->text().startsWith("Still missing: the installed Halvix Host"))
      << missing->text().toStdString();
  EXPECT_TRUE(missing->text().contains("the lock service and this computer's certification."));
  EXPECT_TRUE(in<QLabel>(settings, "remote-unlock-no-devices")->isVisible());

  // Switching on goes to the real controller, which refuses on this
  // computer: the switch stays off with the reason, and start at login is
  // left alone.
  QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(6, toggle->height() / 2));
  // The click's action, and the switch it starts, have run on the loop.
  for (int turn = 0; turn < 3; ++turn) runOnAndWait(thread_->loop(), [] {});
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto& state = bridge_->current();
        return state && !state->remoteUnlock.busy && toggle->isEnabled();
      },
      30000));
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_EQ(reason->text().toStdString(), LockedUseCertification::unsupportedReason);
  EXPECT_FALSE(fs::exists(home_.path() / "config/autostart/org.halvix.app.host.desktop"));

  // Set-up steps: the guide gives the procedure with this build's places.
  in<QPushButton>(settings, "remote-unlock-steps")->click();
  QWidget* guide = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (guide = topLevel("permission-guide")) && guide->isVisible(); }, 10000));
  const RemoteUnlockPlaces places = RemoteUnlockPlaces::ofThisBuild();
  bool named = false;
  for (QLabel* label : guide->findChildren<QLabel*>()) {
    const std::string text = label->text().toStdString();
    named = named || (text.find(places.lockerSetting) != std::string::npos &&
                      text.find(places.certifyCommand) != std::string::npos);
  }
  EXPECT_TRUE(named) << "the guide names the locker setting and the certification";
}

}  // namespace
}  // namespace hx
