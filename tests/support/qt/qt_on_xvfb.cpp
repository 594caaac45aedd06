#include "tests/support/qt/qt_on_xvfb.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/xvfb_display.h"

namespace hx::test {
namespace {

XvfbDisplay::Options& screenOptions() {
  static XvfbDisplay::Options options;
  return options;
}

class QtOnXvfb final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!XvfbDisplay::available()) return;
    display_ = std::make_unique<XvfbDisplay>(screenOptions());
    display_->setAsDefault();
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // No session bus: without an address libdbus would autolaunch one for
    // the display (a daemon that outlives the test), and Qt asks it for a
    // global menu bar, a call that can hang when several tests start at once.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null/no-session-bus", 1);
    application_ = std::make_unique<QApplication>(argc_, argv_);
    QApplication::setQuitOnLastWindowClosed(false);
    current = application_.get();
  }
  void TearDown() override {
    current = nullptr;
    application_.reset();
    display_.reset();
  }

  static QApplication* current;

 private:
  int argc_ = 1;
  char name_[32] = "host_app_widget_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<XvfbDisplay> display_;
  std::unique_ptr<QApplication> application_;
};

QApplication* QtOnXvfb::current = nullptr;

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new QtOnXvfb);

}  // namespace

QApplication* qtApplication() { return QtOnXvfb::current; }

bool useQtScreen(int width, int height) {
  screenOptions().width = width;
  screenOptions().height = height;
  return true;
}

}  // namespace hx::test
