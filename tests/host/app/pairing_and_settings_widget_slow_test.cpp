// The pairing pane, the settings window and the permission guide as real
// widgets on a private Xvfb, checked with independent tools: zbar reads the
// QR code off the screen, xclip reads the clipboard, xwininfo sees the guide.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>

#include "host/app/qt/pairing_pane.h"
#include "host/app/qt/permission_widgets.h"
#include "host/app/qt/settings_window.h"
#include "tests/support/stand_in_system_bus.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"
#include "tests/support/xvfb_display.h"

namespace hx {
namespace {

// One X server, one application per test process (ctest runs each test in a
// process of its own).
class WidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::XvfbDisplay::available()) GTEST_SKIP() << "needs Xvfb";
    xvfb_ = std::make_unique<test::XvfbDisplay>();
    xvfb_->setAsDefault();
    static int argc = 1;
    static char name[] = "widget-tests";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

  // Runs a program to its end while Qt keeps answering (the clipboard's
  // owner is this process); its standard output.
  static std::string runAnswering(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForStarted();
    while (process.state() != QProcess::NotRunning) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return process.readAllStandardOutput().toStdString();
  }

  static void settle() {
    QTest::qWait(200);
  }

  // What zbar reads off the window's pixels, as the X server holds them.
  std::string scan(QWidget& widget) {
    settle();
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(widget.winId());
    const auto file = folder_ / "shot.png";
    shot.save(QString::fromStdString(file.string()));
    return test::runCommand("/usr/bin/zbarimg -q --raw " + file.string() + " 2>/dev/null");
  }

  std::unique_ptr<test::XvfbDisplay> xvfb_;
  std::unique_ptr<QApplication> app_;
  test::TempFolder folder_;
};

HostSnapshot runningWith(std::string code) {
  HostSnapshot s;
  s.running = true;
  s.desiredRunning = true;
  s.pairingCode = std::move(code);
  return s;
}

TEST_F(WidgetTest, PairingPaneShowsScansAndCopiesTheCode) {
  if (access("/usr/bin/zbarimg", X_OK) != 0 || access("/usr/bin/xclip", X_OK) != 0)
    GTEST_SKIP() << "needs zbarimg and xclip";
  int requests = 0;
  int turnOns = 0;
  PairingPane pane([&] { ++requests; }, [&] { ++turnOns; });
  pane.resize(700, 640);
  pane.show();
  auto* faces = pane.findChild<QStackedWidget*>();
  auto* copy = pane.findChild<QPushButton*>("pairing-copy");
  auto* digits = pane.findChild<QLabel*>("pairing-digits");
  ASSERT_TRUE(faces && copy && digits);

  pane.appeared(runningWith(""));
  EXPECT_EQ(requests, 1) << "shown without a code, it asks for one";
  EXPECT_EQ(faces->currentIndex(), 2) << "Generating…";

  pane.changed(runningWith("halvix://p/12345678"));
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(digits->text().toStdString(), "1234 5678");
  EXPECT_EQ(scan(pane), "12345678\n") << "the short code scans as its digits alone";
  QTest::mouseClick(copy, Qt::LeftButton);
  EXPECT_EQ(copy->text().toStdString(), "Copied");
  EXPECT_EQ(runAnswering("xclip", {"-o", "-selection", "clipboard"}), "12345678");
  EXPECT_EQ(runAnswering("xclip", {"-o", "-selection", "clipboard", "-t", "TARGETS"}).find("x-kde-passwordManagerHint"),
            std::string::npos)
      << "a short code is no secret";

  const std::string link = "halvix://pair?v=2&relay=https%3A%2F%2Frelay.test&host=3F2A&token=c2VjcmV0LXRva2Vu";
  pane.changed(runningWith(link));
  EXPECT_EQ(copy->text().toStdString(), "Copy code") << "another code";
  EXPECT_FALSE(digits->isVisible());
  EXPECT_EQ(scan(pane), link + "\n");
  QTest::mouseClick(copy, Qt::LeftButton);
  EXPECT_EQ(runAnswering("xclip", {"-o", "-selection", "clipboard"}), link);
  EXPECT_NE(runAnswering("xclip", {"-o", "-selection", "clipboard", "-t", "TARGETS"}).find("x-kde-passwordManagerHint"),
            std::string::npos)
      << "the link holds the invitation's secret";

  pane.changed(runningWith("halvix://pair?" + std::string(4000, 'x')));
  EXPECT_EQ(faces->currentIndex(), 2) << "a code no QR code holds";

  HostSnapshot off;
  pane.changed(off);
  EXPECT_EQ(faces->currentIndex(), 0);
  auto buttons = pane.findChildren<QPushButton*>();
  auto turnOn = std::find_if(buttons.begin(), buttons.end(), [](auto* b) { return b->text() == "Turn on"; });
  ASSERT_NE(turnOn, buttons.end());
  QTest::mouseClick(*turnOn, Qt::LeftButton);
  EXPECT_EQ(turnOns, 1);
  EXPECT_EQ(requests, 1);
}

TEST_F(WidgetTest, SettingsShowTheRelayAddressWithItsStateAndLastError) {
  int posts = 0;
  SettingsWindow settings([&](std::function<void(HostProgram&)>) { ++posts; }, [](PermissionKind) {}, [] {});
  HostViewState state;
  state.defaultServiceAddress = "https://relay.halvix.test";
  state.host.serviceAddress = "https://relay.halvix.test";
  settings.draw(state, {});
  settings.present();
  settings.setCurrentIndex(1);
  settle();
  EXPECT_EQ(settings.size(), QSize(540, 440));
  auto* field = settings.findChild<QLineEdit*>("service-url");
  auto* relayState = settings.findChild<QLabel*>("relay-state");
  auto* error = settings.findChild<QLabel*>("relay-error");
  auto* save = settings.findChild<QPushButton*>("relay-save");
  auto* reset = settings.findChild<QPushButton*>("relay-reset");
  ASSERT_TRUE(field && relayState && error && save && reset);
  EXPECT_TRUE(field->isVisible());
  EXPECT_EQ(field->text().toStdString(), "https://relay.halvix.test");
  EXPECT_EQ(relayState->text().toStdString(), "Off");
  EXPECT_FALSE(error->isVisible());
  EXPECT_TRUE(save->isEnabled());
  EXPECT_FALSE(reset->isEnabled()) << "the address is the built-in one";

  // On and failing: the state, the reason, and a field still open to change.
  state.host.serviceAddress = "https://mine.test";
  state.host.desiredRunning = true;
  state.host.status = "Connecting…";
  state.host.retryReason = "connect: Connection refused";
  settings.draw(state, {});
  settle();
  EXPECT_EQ(relayState->text().toStdString(), "Connecting…");
  EXPECT_TRUE(error->isVisible());
  EXPECT_EQ(error->text().toStdString(), "Cannot connect: connect: Connection refused. Trying again.");
  EXPECT_TRUE(field->isEnabled());
  EXPECT_TRUE(reset->isEnabled());
  EXPECT_EQ(posts, 0);

  // Typing posts each edit; an address the host cannot use cannot be saved.
  field->setFocus();
  field->selectAll();
  QTest::keyClicks(field, "http://mine.test");
  EXPECT_FALSE(save->isEnabled());
  const int edits = posts;
  EXPECT_GT(edits, 0);
  QTest::mouseClick(save, Qt::LeftButton);
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(posts, edits) << "nothing saved";
  field->selectAll();
  QTest::keyClicks(field, "https://other.test");
  const int typed = posts;
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(posts, typed + 1) << "Enter saves and connects";

  settings.setCurrentIndex(3);
  settle();
  auto* version = settings.findChild<QLabel*>("version-line");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->text().toStdString().rfind("Halvix Host ", 0), 0u);
}

// Where xwininfo sees the top-level windows titled `title`: "x,y" each.
std::vector<std::string> placesOf(const std::string& title) {
  const auto tree = test::runCommand("xwininfo -root -tree 2>/dev/null");
  std::vector<std::string> places;
  const std::regex line("(0x[0-9a-f]+) \"" + title + "\"");
  for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it) {
    const auto info = test::runCommand("xwininfo -id " + (*it)[1].str() + " 2>/dev/null");
    if (info.find("Map State: IsViewable") == std::string::npos) continue;
    std::smatch x, y;
    std::regex_search(info, x, std::regex("Absolute upper-left X:\\s+(-?\\d+)"));
    std::regex_search(info, y, std::regex("Absolute upper-left Y:\\s+(-?\\d+)"));
    places.push_back(x[1].str() + "," + y[1].str());
  }
  return places;
}

TEST_F(WidgetTest, OneGuideAtTheTopRightRetitledPerKind) {
  if (test::runCommand("command -v xwininfo").empty()) GTEST_SKIP() << "needs xwininfo";
  int checks = 0;
  PermissionGuideDialog guide([&] { ++checks; });
  guide.present(PermissionKind::screenRecording, {});
  settle();
  guide.present(PermissionKind::screenRecording, {});
  settle();
  const std::string corner = std::to_string(1920 - 420 - 24) + ",40";
  EXPECT_EQ(placesOf("Permissions"), std::vector<std::string>{corner}) << "shown twice, one window";
  auto labels = guide.findChildren<QLabel*>();
  auto shown = [&](const char* text) {
    return std::any_of(labels.begin(), labels.end(), [&](auto* l) { return l->text() == text && l->isVisible(); });
  };
  EXPECT_TRUE(shown("Screen capture"));
  EXPECT_TRUE(shown("Restart if asked."));
  EXPECT_TRUE(shown("○ Off"));

  PermissionFlags flags;
  flags.accessibility = true;
  guide.present(PermissionKind::accessibility, flags);
  settle();
  EXPECT_EQ(placesOf("Permissions"), std::vector<std::string>{corner});
  EXPECT_TRUE(shown("Keyboard & mouse"));
  EXPECT_FALSE(shown("Screen capture"));
  EXPECT_FALSE(shown("Restart if asked.")) << "only the screen's guide has it";
  EXPECT_TRUE(shown("✔ On"));

  // The path shown is the program's own file, every link resolved.
  auto* path = guide.findChild<QLabel*>("program-path");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->text().toStdString(), std::filesystem::canonical("/proc/self/exe").string());
  auto buttons = guide.findChildren<QPushButton*>();
  auto check = std::find_if(buttons.begin(), buttons.end(), [](auto* b) { return b->text() == "Check"; });
  ASSERT_NE(check, buttons.end());
  QTest::mouseClick(*check, Qt::LeftButton);
  EXPECT_EQ(checks, 1);
}

// Started through a link, the guide's path and drag name the program's own
// file. The test program runs itself through a link and reports both.
TEST(GuideProgramTest, ALinkIsResolved) {
  if (const char* report = ::getenv("HX_REPORT_PROGRAM")) {
    std::unique_ptr<QMimeData> data(programDragData());
    std::ofstream(report) << runningProgram().string() << "\n" << data->urls().at(0).toLocalFile().toStdString();
    return;
  }
  test::TempFolder folder;
  const auto self = std::filesystem::canonical("/proc/self/exe");
  std::filesystem::create_symlink(self, folder / "linked-host");
  const auto report = folder / "report.txt";
  int status = 0;
  test::runCommand("HX_REPORT_PROGRAM=" + report.string() + " " + (folder / "linked-host").string() +
                       " --gtest_filter=GuideProgramTest.ALinkIsResolved >/dev/null 2>&1",
                   &status);
  ASSERT_EQ(status, 0);
  std::ifstream in(report);
  std::string shown, dragged;
  std::getline(in, shown);
  std::getline(in, dragged);
  EXPECT_EQ(shown, self.string());
  EXPECT_EQ(dragged, self.string());
}

TEST(ShowInFilesTest, AsksTheFileManagerOnTheSessionBus) {
  if (!test::StandInSystemBus::available()) GTEST_SKIP() << test::StandInSystemBus::missingReason;
  test::StandInSystemBus bus;
  bus.addFileManager();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  static int argc = 1;
  static char name[] = "widget-tests";
  static char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  showInFiles("/usr/lib/halvix/Halvix Host");
  std::string calls;
  for (int i = 0; i < 200 && calls.find("ShowItems") == std::string::npos; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    calls = bus.fileManagerCalls();
  }
  EXPECT_NE(calls.find("ShowItems"), std::string::npos) << calls;
  EXPECT_NE(calls.find("file:///usr/lib/halvix/Halvix%20Host"), std::string::npos) << calls;
}

}  // namespace
}  // namespace hx

namespace hx {
namespace {

// Without a file manager on the bus, xdg-open that finds nothing to open
// folders with (or no xdg-open at all) is said in words, not left silent.
TEST(ShowInFilesTest, SaysSoWhenNothingCanShowTheFolder) {
  if (!test::StandInSystemBus::available()) GTEST_SKIP() << test::StandInSystemBus::missingReason;
  test::StandInSystemBus bus;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  static int argc = 1;
  static char name[] = "widget-tests";
  static char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  const std::string path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  const struct {
    const char* name;
    const char* opener;  // the stand-in xdg-open's script; none: not installed
  } cases[] = {
      {"no handler for folders", "#!/bin/sh\nexit 3\n"},
      {"no xdg-open", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder bin;
    if (c.opener != nullptr) {
      std::ofstream(bin / "xdg-open") << c.opener;
      std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    }
    ::setenv("PATH", bin.path().c_str(), 1);
    std::optional<QString> said;
    showInFiles("/usr/lib/halvix/Halvix Host", [&](const QString& why) { said = why; });
    for (int i = 0; i < 500 && !said; ++i) QTest::qWait(20);
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(said.has_value());
    EXPECT_NE(said->toStdString().find("No file manager is set up on this computer"),
              std::string::npos);
    EXPECT_NE(said->toStdString().find("/usr/lib/halvix"), std::string::npos);
  }
}

}  // namespace
}  // namespace hx
