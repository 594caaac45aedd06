#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <string>
#include <vector>

#include "host/app/qt/remote_unlock_section.h"
#include "tests/support/qt/qt_on_xvfb.h"

namespace hx {
namespace {

RemoteUnlockDevice device(std::string id, std::string name, bool approved, bool keyRegistered) {
  return {.id = std::move(id),
          .name = std::move(name),
          .approved = approved,
          .keyRegistered = keyRegistered};
}

// The section on a private Xvfb, clicked as a person clicks it; what it asked
// for is recorded.
class RemoteUnlockSectionWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::qtApplication() == nullptr) GTEST_SKIP() << test::qtMissingReason;
    section = std::make_unique<RemoteUnlockSectionWidget>(RemoteUnlockSectionWidget::Actions{
        .setEnabled = [this](bool on) { calls.push_back(on ? "on" : "off"); },
        .approve = [this](
                       const std::string& id,
                       bool allowed) { calls.push_back((allowed ? "approve " : "remove ") + id); },
        .restore = [this] { calls.push_back("restore"); },
        .showSteps = [this] { calls.push_back("steps"); }});
    section->resize(520, 600);
    section->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(section.get()));
  }

  template <class W>
  W* child(const char* name) {
    auto* found = section->findChild<W*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  QWidget* row(const std::string& id) {
    return section->findChild<QWidget*>(QString::fromStdString("remote-unlock-device-" + id));
  }
  void draw(const RemoteUnlockShown& shown) {
    section->draw(shown);
    // Rows replaced by a draw are deleted later.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  std::unique_ptr<RemoteUnlockSectionWidget> section;
  std::vector<std::string> calls;
};

TEST_F(RemoteUnlockSectionWidgetTest, TheSwitchAsksTheControllerAndMovesOnlyWhenItAnswers) {
  RemoteUnlockShown off{.present = true, .reason = "Turn on here, then approve each device."};
  off.missing = {
      {"the lock service", "sudo systemctl enable --now org.halvix.app.locked-use.service"}};
  draw(off);
  auto* toggle = child<QCheckBox>("remote-unlock-switch");
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(child<QLabel>("remote-unlock-reason")->text(),
            "Turn on here, then approve each device.");
  EXPECT_TRUE(child<QLabel>("remote-unlock-missing")->isVisible());
  EXPECT_EQ(
      child<QLabel>("remote-unlock-missing")->text(),
      "Still missing: the lock service. Next, run at the computer: sudo systemctl enable --now "
      "org.halvix.app.locked-use.service");
  EXPECT_FALSE(child<QLabel>("remote-unlock-busy")->isVisible());
  EXPECT_TRUE(child<QLabel>("remote-unlock-no-devices")->isVisible());

  QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(8, toggle->height() / 2));
  EXPECT_EQ(calls, std::vector<std::string>{"on"});
  EXPECT_FALSE(toggle->isChecked());

  RemoteUnlockShown busy = off;
  busy.busy = true;
  draw(busy);
  EXPECT_TRUE(child<QLabel>("remote-unlock-busy")->isVisible());
  EXPECT_FALSE(toggle->isEnabled());

  // The switch failed: its text shows, the switch stays off and usable.
  RemoteUnlockShown failed = off;
  failed.reason = "Ask an administrator to enable the lock service.";
  draw(failed);
  EXPECT_EQ(child<QLabel>("remote-unlock-reason")->text(),
            "Ask an administrator to enable the lock service.");
  EXPECT_FALSE(child<QLabel>("remote-unlock-busy")->isVisible());
  EXPECT_TRUE(toggle->isEnabled());
  EXPECT_FALSE(toggle->isChecked());

  RemoteUnlockShown on{.present = true, .enabled = true, .reason = "On. Approved devices only."};
  draw(on);
  EXPECT_TRUE(toggle->isChecked());
  EXPECT_FALSE(child<QLabel>("remote-unlock-missing")->isVisible());
  calls.clear();
  toggle->click();
  EXPECT_EQ(calls, std::vector<std::string>{"off"});

  calls.clear();
  child<QPushButton>("remote-unlock-steps")->click();
  EXPECT_EQ(calls, std::vector<std::string>{"steps"});
}

TEST_F(RemoteUnlockSectionWidgetTest, DevicesAreApprovedAndRemovedByTheirRows) {
  RemoteUnlockShown on{.present = true, .enabled = true, .reason = "On. Approved devices only."};
  on.devices = {device("dev-1", "Phone", false, true), device("dev-2", "Laptop", true, true)};
  draw(on);
  EXPECT_FALSE(child<QLabel>("remote-unlock-no-devices")->isVisible());
  QWidget* phone = row("dev-1");
  QWidget* laptop = row("dev-2");
  ASSERT_NE(phone, nullptr);
  ASSERT_NE(laptop, nullptr);
  EXPECT_EQ(phone->findChild<QLabel*>("device-name")->text(), "Phone");
  EXPECT_EQ(phone->findChild<QLabel*>("device-status")->text(), "Waiting for your approval");
  EXPECT_EQ(laptop->findChild<QLabel*>("device-status")->text(), "Approved");
  EXPECT_EQ(laptop->findChild<QPushButton*>("device-approve"), nullptr);

  auto* approve = phone->findChild<QPushButton*>("device-approve");
  ASSERT_NE(approve, nullptr);
  QTest::mouseClick(approve, Qt::LeftButton);
  QTest::mouseClick(laptop->findChild<QPushButton*>("device-remove"), Qt::LeftButton);
  EXPECT_EQ(calls, (std::vector<std::string>{"approve dev-1", "remove dev-2"}));

  // Approved now: its row has no Approve button any more.
  on.devices = {device("dev-1", "Phone", true, true)};
  draw(on);
  EXPECT_EQ(row("dev-2"), nullptr);
  ASSERT_NE(row("dev-1"), nullptr);
  EXPECT_EQ(row("dev-1")->findChild<QPushButton*>("device-approve"), nullptr);
  EXPECT_EQ(row("dev-1")->findChild<QLabel*>("device-status")->text(), "Approved");

  // With remote unlock off, a waiting device cannot be approved yet.
  RemoteUnlockShown off{.present = true, .reason = "Remote unlock is off."};
  off.devices = {device("dev-3", "Tablet", false, true)};
  draw(off);
  auto* waiting = row("dev-3")->findChild<QPushButton*>("device-approve");
  ASSERT_NE(waiting, nullptr);
  EXPECT_FALSE(waiting->isEnabled());
  EXPECT_EQ(waiting->toolTip(), "Switch remote unlock on first.");
}

TEST_F(RemoteUnlockSectionWidgetTest, RestoreShowsOnlyAfterALocalUnlockWasDemanded) {
  RemoteUnlockShown on{.present = true, .enabled = true, .reason = "On. Approved devices only."};
  draw(on);
  auto* restore = child<QPushButton>("remote-unlock-restore");
  ASSERT_NE(restore, nullptr);
  EXPECT_FALSE(restore->isVisible());
  on.localUnlockRequired = true;
  draw(on);
  EXPECT_TRUE(restore->isVisible());
  EXPECT_EQ(restore->text(), "Restore remote unlock");
  restore->click();
  EXPECT_EQ(calls, std::vector<std::string>{"restore"});
}

}  // namespace
}  // namespace hx
