// The whole path of pairing through the window: HalvixHost's program, its
// bridge and shell in this process against the Node relay; the user opens
// the pairing pane, the digits are read off the screen by zbar, resolved at
// the relay as a device would, and the device pairs. The devices pane then
// lists it, marks its session and ends it at the device, and removes it at
// the relay.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QListWidget>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "core/codec/json_codec.h"
#include "core/trust/relay_pairing.h"
#include "core/protocol/signal_message.h"
#include "core/trust/short_pairing.h"
#include "host/app/host_program.h"
#include "host/app/qt/host_shell.h"
#include "host/app/qt/model_bridge.h"
#include "host/model/host_model.h"
#include "platform/net/beast_https_client.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/loop_thread.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/blocking_https_exchange.h"
#include "tests/support/relay/fake_relay.h"
#include "tests/support/stand_in_system_bus.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"
#include "tests/support/xvfb_display.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

void onLoop(EventLoop& loop, std::function<void()> fn) {
  std::promise<void> done;
  auto finished = done.get_future();
  loop.post([&] {
    fn();
    done.set_value();
  });
  finished.get();
}

// The program under test, made and destroyed on the model loop: a failed
// assertion that leaves the test early still ends it there, and the failure
// stays a failure.
class ProgramOnLoop {
 public:
  explicit ProgramOnLoop(LoopThread& model) : model_(model) {
    onLoop(model_.loop(), [&] {
      program_ = std::make_unique<HostProgram>(model_.loop(), Folders::forCurrentUser(), std::nullopt);
    });
  }
  ~ProgramOnLoop() {
    onLoop(model_.loop(), [&] {
      program_->terminate();
      program_.reset();
    });
  }
  ProgramOnLoop(const ProgramOnLoop&) = delete;
  ProgramOnLoop& operator=(const ProgramOnLoop&) = delete;

  HostProgram& operator*() const { return *program_; }
  HostProgram* operator->() const { return program_.get(); }

 private:
  LoopThread& model_;
  std::unique_ptr<HostProgram> program_;
};

// Runs Qt until `done` holds, for up to a minute.
template <typename F>
bool pumpUntil(F done) {
  for (int i = 0; i < 3000 && !done(); ++i) QTest::qWait(20);
  return done();
}

TEST(HostPairingThroughTheWindow, DigitsOnTheScreenPairADevice) {
  if (!test::XvfbDisplay::available()) GTEST_SKIP() << "needs Xvfb";
  if (access("/usr/bin/zbarimg", X_OK) != 0) GTEST_SKIP() << "needs zbarimg";
  if (!test::StandInSystemBus::available()) GTEST_SKIP() << test::StandInSystemBus::missingReason;
  test::XvfbDisplay xvfb;
  xvfb.setAsDefault();
  test::FakeRelay relay;
  test::TempFolder home;
  for (const auto& [name, sub] : {std::pair{"HOME", ""}, {"XDG_DATA_HOME", "share"}, {"XDG_CONFIG_HOME", "config"},
                                  {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "run"}}) {
    fs::create_directories(home / sub);
    ::setenv(name, (home / sub).c_str(), 1);
  }
  ::setenv("SSL_CERT_FILE", relay.caFile().c_str(), 1);
  // A person's unlocked session at logind: with the lock state unknown, the
  // health tick would end the phone's session as soon as it ran.
  test::StandInSystemBus logind;
  logind.addUnlockedSession("c1", ::getuid());
  ::setenv("XDG_SESSION_ID", "c1", 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  // The relay is this installation's official service and its address, so
  // the host starts by itself and invitations come as short codes.
  fs::create_directories(home / "share/org.halvix.app");
  std::ofstream(home / "share/org.halvix.app/user-defaults.json")
      << R"({"HXServiceURL": ")" << relay.origin() << R"(", "gateway.address": ")" << relay.origin() << R"("})";

  LoopThread model("halvix-model");
  ProgramOnLoop program(model);
  static int argc = 1;
  static char name[] = "HalvixHost";
  static char* argv[] = {name, nullptr};
  {
    QApplication app(argc, argv);
    ModelBridge bridge(model.loop(), *program);
    {
      // No tray on this display: the window opens by itself.
      HostShell shell(bridge, false);
      bridge.attach();
      QMainWindow* window = nullptr;
      ASSERT_TRUE(pumpUntil([&] {
        for (auto* w : QApplication::topLevelWidgets())
          if (w->objectName() == "host-main" && w->isVisible()) window = static_cast<QMainWindow*>(w);
        return window != nullptr && bridge.current() && bridge.current()->host.running;
      }));

      // The user picks "Pairing" in the sidebar.
      auto* sidebar = window->findChild<QListWidget*>();
      ASSERT_TRUE(sidebar);
      QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, sidebar->visualItemRect(sidebar->item(1)).center());

      // The digits as the screen shows them.
      std::string code;
      ASSERT_TRUE(pumpUntil([&] {
        const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(window->winId());
        const auto file = home / "shot.png";
        shot.save(QString::fromStdString(file.string()));
        code = test::runCommand("/usr/bin/zbarimg -q --raw " + file.string() + " 2>/dev/null");
        return std::regex_match(code, std::regex("[0-9]{8}\n"));
      })) << "read: " << code;
      code.pop_back();

      // The device resolves the digits at the relay and pairs.
      ManualEventLoop loop;
      loop.setWallNow(WallTime::now());
      test::RelayDevicePeer phone(relay, loop, "Phone");
      net::BeastHttpsClient https({.trustedCertificates = relay.caFile()});
      test::BlockingHttpsExchange exchange(https);
      std::string link;
      for (int attempt = 0; attempt < 50 && !link.starts_with("halvix://"); ++attempt) {
        // The relay may file the code a moment after the host shows it.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        ShortPairing::resolve(code, {*Url::parse(relay.origin())}, exchange, loop.wallNow(),
                              [&](ShortPairing::Resolution r) {
                                if (auto* found = std::get_if<std::string>(&r)) link = *found;
                              });
      }
      ASSERT_TRUE(link.starts_with("halvix://")) << "the relay knows no link for " << code;
      const RelayPairing pairing = RelayPairing::decode(link, loop.wallNow());
      EXPECT_EQ(phone.request({{"op", "connect"}, {"service", relay.origin()}, {"endpoint", "desktop"},
                               {"hostID", pairing.host.id}, {"pairingToken", pairing.token}})
                    .value("ready", false),
                true);
      EXPECT_TRUE(phone.request({{"op", "hello"}, {"endpoint", "desktop"}, {"to", pairing.host.id},
                                 {"toEndpoint", "desktop"}, {"pairingToken", pairing.token}, {"wait", false}})
                      .contains("ok"));
      EXPECT_EQ(phone.request({{"op", "accept"}, {"endpoint", "desktop"},
                               {"expectedKey", toJson(pairing.host.publicKey)}, {"timeoutMs", 10000}})
                    .value("ok", false),
                true);
      ASSERT_TRUE(pumpUntil([&] {
        const auto& devices = bridge.current()->host.pairedDevices;
        return std::any_of(devices.begin(), devices.end(), [](const auto& d) { return d.name == "Phone"; });
      })) << "the host lists the paired device";

      // The devices pane lists it by name.
      QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, sidebar->visualItemRect(sidebar->item(2)).center());
      auto phoneRow = [&]() -> QWidget* {
        for (auto* w : window->findChildren<QWidget*>(QString::fromStdString("device-" + phone.id())))
          if (w->isVisible()) return w;
        return nullptr;
      };
      ASSERT_TRUE(pumpUntil([&] { return phoneRow() != nullptr; }));
      EXPECT_EQ(phoneRow()->accessibleName(), "Phone");
      auto buttonIn = [](QWidget& in, const char* name) -> QPushButton* {
        for (auto* b : in.findChildren<QPushButton*>())
          if (b->accessibleName() == name && b->isVisible()) return b;
        return nullptr;
      };

      // The phone's desktop channel holds a session (taken in through the
      // model's seam: the session start itself is the desktop session's).
      const Json greeting = phone.request({{"op", "receive"}, {"endpoint", "desktop"}, {"timeoutMs", 10000}});
      ASSERT_TRUE(greeting.contains("text")) << greeting.dump();
      bool adopted = false;
      onLoop(model.loop(), [&] {
        auto& host = program->model();
        for (const auto& [peer, entry] : host.peers()) {
          if (!entry.device || entry.device->id != phone.id()) continue;
          host.adoptSession({.sessionID = Uuid::random(), .peer = peer});
          adopted = true;
        }
      });
      ASSERT_TRUE(adopted) << "the phone's channel reached the model";
      EXPECT_TRUE(pumpUntil([&] { return phoneRow() && phoneRow()->findChild<QLabel*>("connected-badge"); }))
          << "the phone's row says Connected";
      QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, sidebar->visualItemRect(sidebar->item(0)).center());
      auto* session = window->findChild<QWidget*>("overview-session");
      ASSERT_TRUE(pumpUntil([&] { return session->isVisible(); }));
      buttonIn(*session, "End")->click();
      const Json end = phone.request({{"op", "receive"}, {"endpoint", "desktop"}, {"timeoutMs", 10000}});
      ASSERT_TRUE(end.contains("text")) << end.dump();
      EXPECT_TRUE(decodeJson<SignalMessage>(end.at("text").get<std::string>()).is<SignalMessage::End>())
          << "the device is told the session ended";
      EXPECT_TRUE(pumpUntil([&] { return !session->isVisible(); }));

      // "Remove…", then "Remove": the relay is told, and the row goes.
      QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, sidebar->visualItemRect(sidebar->item(2)).center());
      ASSERT_TRUE(pumpUntil([&] { return phoneRow() != nullptr; }));
      const auto since = relay.lastSeq();
      buttonIn(*phoneRow(), "Remove…")->click();
      QMessageBox* confirmation = nullptr;
      ASSERT_TRUE(pumpUntil([&] {
        confirmation = window->findChild<QMessageBox*>("remove-confirmation");
        return confirmation && confirmation->isVisible();
      }));
      buttonIn(*confirmation, "Remove")->click();
      EXPECT_EQ(relay.waitFor({{"kind", "received"}, {"type", "revoke"}}, since).at("message").value("to", ""),
                phone.id());
      EXPECT_TRUE(pumpUntil([&] { return phoneRow() == nullptr; })) << "the row goes with the relay's new list";

      bridge.detach();
    }
  }
}

}  // namespace
}  // namespace hx
