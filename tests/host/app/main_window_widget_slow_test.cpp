// The main window as real widgets on a private Xvfb, with every request it
// makes recorded instead of run: the sidebar, the requests of appearing and
// of coming back to the front, removal with its confirmation, the rows'
// menus, and the status dot as the X server shows it.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QTest>

#include <memory>

#include "host/app/qt/host_shell.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xvfb_display.h"

namespace hx {
namespace {

using Kind = ModelRequest::Kind;

DeviceIdentity pairedDevice(std::string id, std::string name, std::optional<std::string> model = std::nullopt) {
  DeviceIdentity d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.hardwareModel = std::move(model);
  return d;
}

// Two devices named "iPad"; the second holds the session.
HostViewState twoIPadsSecondInSession() {
  HostViewState state;
  state.host.serviceAddress = "https://relay.test";
  state.host.running = true;
  state.host.desiredRunning = true;
  state.host.pairedDevices = {pairedDevice("a", "iPad", "iPad8,1"), pairedDevice("b", "iPad", "iPad13,4")};
  state.host.activeDevice = "iPad";
  state.host.activeDeviceID = "b";
  return state;
}

class MainWindowWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::XvfbDisplay::available()) GTEST_SKIP() << "needs Xvfb";
    xvfb_ = std::make_unique<test::XvfbDisplay>();
    xvfb_->setAsDefault();
    static int argc = 1;
    static char name[] = "main-window-tests";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    app_ = std::make_unique<QApplication>(argc, argv);
    window_ = std::make_unique<HostMainWindow>(
        true, HostMainWindow::Actions{
                  .chosen = [this](HostAction action, bool) { actions_.push_back(action); },
                  .paneChosen = [this](std::optional<HostPane> pane) { navigation_.pane = pane; },
                  .request = [this](const ModelRequest& r) { requests_.push_back(r); },
                  .allow = [](PermissionKind) {},
                  .checkAgain = [] {},
                  .post = [](std::function<void(HostProgram&)>) {},
              });
  }
  void TearDown() override {
    window_.reset();
    app_.reset();
  }

  void draw(const HostViewState& state) { window_->show(state, navigation_); }

  static void settle() { QTest::qWait(200); }

  QWidget* row(const std::string& id) { return window_->findChild<QWidget*>(QString::fromStdString("device-" + id)); }

  static QPushButton* button(QWidget& in, const QString& accessibleName) {
    for (auto* b : in.findChildren<QPushButton*>())
      if (b->accessibleName() == accessibleName) return b;
    return nullptr;
  }

  // The confirmation that is open now.
  static QMessageBox* confirmation() {
    for (auto* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    return nullptr;
  }

  // The titles of the context menu a row opens.
  std::vector<std::string> menuOf(QWidget& rowWidget) {
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(4, 4), rowWidget.mapToGlobal(QPoint(4, 4)));
    QCoreApplication::sendEvent(&rowWidget, &event);
    settle();
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    std::vector<std::string> titles;
    if (!menu) return titles;
    for (auto* action : menu->actions()) titles.push_back(action->text().toStdString());
    menu->close();
    settle();
    return titles;
  }

  // The colour the X server shows at the middle of the status dot.
  QColor dotColor() {
    settle();
    auto* dot = window_->findChild<QLabel*>("status-dot");
    const QPoint middle = dot->mapTo(window_.get(), dot->rect().center());
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(window_->winId()).toImage();
    shot.save(QString::fromStdString((folder_ / "main-window.png").string()));
    return shot.pixelColor(middle);
  }

  std::unique_ptr<test::XvfbDisplay> xvfb_;
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<HostMainWindow> window_;
  HostNavigation navigation_;
  std::vector<ModelRequest> requests_;
  std::vector<HostAction> actions_;
  test::TempFolder folder_;
};

TEST_F(MainWindowWidgetTest, SidebarClicksSwitchThePageAndTheBadgeCountsDevices) {
  draw(twoIPadsSecondInSession());
  window_->present();
  settle();
  auto* sidebar = window_->findChild<QListWidget*>();
  auto* pages = window_->findChild<QStackedWidget*>();
  ASSERT_TRUE(sidebar && pages);
  EXPECT_EQ(pages->currentWidget()->accessibleName(), "Overview");
  QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, sidebar->visualItemRect(sidebar->item(2)).center());
  EXPECT_EQ(navigation_.pane, HostPane::devices);
  EXPECT_EQ(pages->currentWidget()->accessibleName(), "Devices");
  QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, sidebar->visualItemRect(sidebar->item(0)).center());
  EXPECT_EQ(navigation_.pane, HostPane::overview);
  EXPECT_EQ(pages->currentWidget()->accessibleName(), "Overview");

  // The navigation chooses the pane just as well; a cleared one shows the
  // overview.
  navigation_.pane = HostPane::devices;
  draw(twoIPadsSecondInSession());
  EXPECT_EQ(pages->currentWidget()->accessibleName(), "Devices");
  EXPECT_EQ(sidebar->currentRow(), 2);
  navigation_.pane.reset();
  draw(twoIPadsSecondInSession());
  EXPECT_EQ(pages->currentWidget()->accessibleName(), "Overview");

  auto* badge = window_->findChild<QLabel*>("devices-badge");
  EXPECT_TRUE(badge->isVisible());
  EXPECT_EQ(badge->text(), "2");
  auto none = twoIPadsSecondInSession();
  none.host.pairedDevices.clear();
  draw(none);
  EXPECT_FALSE(badge->isVisible());

  // "Manage…" and "Show code…" of the overview choose their panes.
  draw(twoIPadsSecondInSession());
  button(*window_, "Manage…")->click();
  EXPECT_EQ(navigation_.pane, HostPane::devices);
  EXPECT_EQ(sidebar->currentRow(), 2);
  QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, sidebar->visualItemRect(sidebar->item(0)).center());
  button(*window_, "Show code…")->click();
  EXPECT_EQ(navigation_.pane, HostPane::pairing);
  button(*window_, "Settings")->click();
  EXPECT_EQ(actions_, std::vector<HostAction>{HostAction::settings});
}

// Showing the window also makes the application active, so one showing may
// refresh twice: every refresh is the pair, permissions first.
bool refreshedInPairs(const std::vector<ModelRequest>& requests) {
  if (requests.empty() || requests.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < requests.size(); i += 2) {
    if (requests[i].kind != Kind::refreshPermissions || requests[i + 1].kind != Kind::refreshTailscale) return false;
  }
  return true;
}

TEST_F(MainWindowWidgetTest, ShowingAndComingBackRefreshPermissionsThenTailscale) {
  const std::vector<ModelRequest> refresh{{.kind = Kind::refreshPermissions}, {.kind = Kind::refreshTailscale}};
  draw(twoIPadsSecondInSession());
  emit qApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_TRUE(requests_.empty()) << "no window on screen, nothing to refresh";
  window_->present();
  settle();
  EXPECT_TRUE(refreshedInPairs(requests_)) << requests_.size() << " requests";
  requests_.clear();
  emit qApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(requests_, refresh);
  requests_.clear();
  emit qApp->applicationStateChanged(Qt::ApplicationInactive);
  EXPECT_TRUE(requests_.empty());

  // Closed and opened again: the same, and the pane survives.
  navigation_.pane = HostPane::devices;
  draw(twoIPadsSecondInSession());
  window_->close();
  settle();
  requests_.clear();
  emit qApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_TRUE(requests_.empty()) << "closed";
  window_->present();
  settle();
  EXPECT_TRUE(refreshedInPairs(requests_)) << requests_.size() << " requests";
  EXPECT_EQ(window_->findChild<QStackedWidget*>()->currentWidget()->accessibleName(), "Devices");
}

TEST_F(MainWindowWidgetTest, RemoveAsksFirstAndOnlyRemoveRevokesThatDevice) {
  navigation_.pane = HostPane::devices;
  draw(twoIPadsSecondInSession());
  window_->present();
  settle();
  requests_.clear();

  struct Case {
    const char* id;
    const char* message;
    // How the dialog is closed: a button's name, or Escape.
    const char* close;
    bool revokes;
  };
  for (const auto& c : {Case{"a", "You'll need to pair again.", "Cancel", false},
                        Case{"b", "The current session will end.", "Escape", false},
                        Case{"a", "You'll need to pair again.", "Remove", true}}) {
    SCOPED_TRACE(std::string(c.id) + " closed by " + c.close);
    requests_.clear();
    button(*row(c.id), "Remove…")->click();
    settle();
    auto* box = confirmation();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Remove this device?");
    EXPECT_EQ(box->informativeText().toStdString(), c.message);
    if (std::string(c.close) == "Escape")
      QTest::keyClick(box, Qt::Key_Escape);
    else
      button(*box, c.close)->click();
    settle();
    EXPECT_FALSE(confirmation());
    if (c.revokes)
      EXPECT_EQ(requests_, (std::vector<ModelRequest>{{.kind = Kind::revokeDevice, .deviceID = c.id}}));
    else
      EXPECT_TRUE(requests_.empty());
  }
  // The view removes nothing itself: the row goes when the model says so.
  ASSERT_TRUE(row("a"));
  auto state = twoIPadsSecondInSession();
  state.host.pairedDevices.erase(state.host.pairedDevices.begin());
  draw(state);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(row("a"));
  EXPECT_TRUE(row("b"));
}

TEST_F(MainWindowWidgetTest, EndSessionOnlyInTheConnectedRowsMenu) {
  navigation_.pane = HostPane::devices;
  draw(twoIPadsSecondInSession());
  window_->present();
  settle();
  EXPECT_EQ(menuOf(*row("a")), std::vector<std::string>{"Remove…"});
  EXPECT_EQ(menuOf(*row("b")), (std::vector<std::string>{"End session", "Remove…"}));
  EXPECT_FALSE(row("a")->findChild<QLabel*>("connected-badge")) << "same name, not in session";
  EXPECT_TRUE(row("b")->findChild<QLabel*>("connected-badge"));

  // The empty face.
  auto empty = twoIPadsSecondInSession();
  empty.host.pairedDevices.clear();
  empty.host.activeDevice.reset();
  empty.host.running = false;
  draw(empty);
  auto* pair = button(*window_, "Pair device");
  ASSERT_TRUE(pair && pair->isVisible());
  EXPECT_FALSE(pair->isEnabled()) << "not running";
  empty.host.running = true;
  draw(empty);
  pair->click();
  EXPECT_EQ(navigation_.pane, HostPane::pairing);
}

TEST_F(MainWindowWidgetTest, TheDotAndTheSidebarAsTheScreenShowsThem) {
  auto state = twoIPadsSecondInSession();
  state.host.activeDevice.reset();
  state.host.activeDeviceID.reset();
  draw(state);
  window_->present();
  settle();
  EXPECT_EQ(window_->size(), QSize(820, 580));
  EXPECT_EQ(window_->findChild<QWidget*>("sidebar")->width(), 200);

  struct Case {
    const char* what;
    bool running;
    std::optional<std::string> device;
    QColor color;
  };
  for (const auto& c : {Case{"running", true, std::nullopt, QColor(0x2E, 0x7D, 0x32)},
                        Case{"connecting", false, std::nullopt, QColor(0xE6, 0x51, 0x00)},
                        Case{"in session", true, "iPad", QColor(0x15, 0x65, 0xC0)}}) {
    state.host.running = c.running;
    state.host.activeDevice = c.device;
    state.host.activeDeviceID = c.device ? std::optional<std::string>("b") : std::nullopt;
    draw(state);
    EXPECT_EQ(dotColor(), c.color) << c.what;
    EXPECT_EQ(window_->findChild<QWidget*>("overview-session")->isVisible(), c.device.has_value()) << c.what;
  }

  // The session's "End" asks the model to end it.
  requests_.clear();
  button(*window_, "End")->click();
  EXPECT_EQ(requests_, std::vector<ModelRequest>{{.kind = Kind::endSession}});
}

}  // namespace
}  // namespace hx
