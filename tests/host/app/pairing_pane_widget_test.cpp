// The pairing pane's card as the host window shows it at its first size:
// every text of it, the subtitle under the heading included, gets the room
// its lines need, for a short code and for a link.
#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>
#include <QTest>

#include "host/app/qt/host_shell.h"
#include "host/app/qt/pairing_pane.h"
#include "tests/support/qt/qt_on_xvfb.h"

namespace hx {
namespace {

TEST(PairingPaneWidgetTest, NoTextOfTheCardIsClippedInTheWindow) {
  if (test::qtApplication() == nullptr) GTEST_SKIP() << test::qtMissingReason;
  for (const char* code :
       {"12345678", "https://relay.test/pair#a-long-link-that-has-no-short-code"}) {
    SCOPED_TRACE(code);
    HostMainWindow window(false, HostMainWindow::Actions{
                                     .chosen = [](HostAction, bool) {},
                                     .paneChosen = [](std::optional<HostPane>) {},
                                     .request = [](const ModelRequest&) {},
                                     .allow = [](PermissionKind) {},
                                     .checkAgain = [] {},
                                     .post = [](std::function<void(HostProgram&)>) {},
                                 });
    HostViewState state;
    state.host.serviceAddress = "https://relay.test";
    state.host.running = true;
    state.host.desiredRunning = true;
    state.host.pairingCode = code;
    window.show(state, HostNavigation{.pane = HostPane::pairing});
    window.present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.show(state, HostNavigation{.pane = HostPane::pairing});
    QTest::qWait(100);
    const auto* pane = window.findChild<PairingPane*>("pairing-pane");
    ASSERT_NE(pane, nullptr);
    ASSERT_TRUE(pane->isVisible());
    const auto* scroll = pane->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    ASSERT_TRUE(scroll->isVisible());
    const QWidget* card = scroll->widget();
    int checked = 0;
    for (const QLabel* label : card->findChildren<QLabel*>()) {
      if (!label->isVisible() || label->text().isEmpty()) continue;
      ++checked;
      SCOPED_TRACE(label->text().toStdString());
      EXPECT_GE(label->height(), label->heightForWidth(label->width()));
      EXPECT_GE(label->height(), label->fontMetrics().height());
      EXPECT_LE(label->geometry().right(), card->width());
    }
    EXPECT_GE(checked, 3);
  }
}

}  // namespace
}  // namespace hx
