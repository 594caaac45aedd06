// The host's window driven in this process as a user drives it: the host
// program on its own loop thread, the bridge and the shell on the GUI thread
// (Xvfb, no tray), the Node relay over TLS.

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/codec/json_codec.h"
#include "core/protocol/locked_use_certification.h"
#include "core/protocol/signal_message.h"
#include "core/trust/relay_pairing.h"
#include "core/trust/short_pairing.h"
#include "host/app/host_program.h"
#include "host/app/qt/host_shell.h"
#include "host/app/qt/model_bridge.h"
#include "host/app/remote_unlock_settings.h"
#include "host/keychain/keychain_store.h"
#include "host/model/host_model.h"
#include "host/voice/voice_provider_settings.h"
#include "platform/net/beast_https_client.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/loop_thread.h"
#include "platform/runtime/manual_event_loop.h"
#include "platform/runtime/run_on.h"
#include "tests/support/blocking_https_exchange.h"
#include "tests/support/qt/qt_on_xvfb.h"
#include "tests/support/relay/fake_relay.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

class HostShellTest : public ::testing::Test {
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
    // No login session and no system bus here.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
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

  fs::path defaultsFile() const { return home_.path() / "share/org.halvix.app/user-defaults.json"; }

  void writeDefaults(const Json& values) {
    fs::create_directories(defaultsFile().parent_path());
    std::ofstream(defaultsFile()) << values.dump();
  }

  Json readDefaults() const {
    std::ifstream in(defaultsFile());
    return Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  }

  // The program and its window, as HalvixHost starts them without a tray.
  void start() {
    thread_ = std::make_unique<LoopThread>("halvix-model");
    runOnAndWait(thread_->loop(), [&] {
      program_ =
          std::make_unique<HostProgram>(thread_->loop(), Folders::forCurrentUser(), std::nullopt);
    });
    bridge_ = std::make_unique<ModelBridge>(thread_->loop(), *program_);
    shell_ = std::make_unique<HostShell>(*bridge_, false);
    bridge_->attach();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window() != nullptr && window()->isVisible(); }, 30000));
  }

  QMainWindow* window() const {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() == "host-main") return qobject_cast<QMainWindow*>(widget);
    }
    return nullptr;
  }

  QAction* menuAction(const QString& menuTitle, const QString& text) const {
    for (QAction* menu : window()->menuBar()->actions()) {
      if (menu->text() != menuTitle || menu->menu() == nullptr) continue;
      for (QAction* action : menu->menu()->actions()) {
        if (action->text() == text) return action;
      }
    }
    return nullptr;
  }

  bool showsText(const QString& text) const {
    for (QLabel* label : window()->findChildren<QLabel*>()) {
      if (label->text() == text && label->isVisibleTo(window())) return true;
    }
    return false;
  }

  QCheckBox* remoteSwitch() const { return window()->findChild<QCheckBox*>(); }

  static QWidget* topLevelNamed(const char* name) {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (widget->objectName() == name) return widget;
    return nullptr;
  }
  QAction* menuActionStartingWith(const QString& menuTitle, const QString& prefix) const {
    for (QAction* menu : window()->menuBar()->actions()) {
      if (menu->text() != menuTitle || menu->menu() == nullptr) continue;
      for (QAction* action : menu->menu()->actions())
        if (action->text().startsWith(prefix) && action->isVisible()) return action;
    }
    return nullptr;
  }

  // Runs the application until "Quit" ends it; a minute at most.
  int runUntilQuit() {
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    limit.start(60000);
    return QApplication::exec();
  }

  test::TempFolder home_;
  std::unique_ptr<LoopThread> thread_;
  std::unique_ptr<HostProgram> program_;
  std::unique_ptr<ModelBridge> bridge_;
  std::unique_ptr<HostShell> shell_;
};

TEST_F(HostShellTest, SwitchingOnWithoutAValidAddressShowsWhyAndFallsBackOff) {
  writeDefaults({{"gateway.address", "http://relay.test"}, {"host.enabled", false}});
  start();
  // The overview's switch waits for a valid address; the menu's is always there.
  ASSERT_NE(remoteSwitch(), nullptr);
  EXPECT_FALSE(remoteSwitch()->isEnabled());
  QAction* toggle = menuAction("Halvix Host", "Remote access");
  ASSERT_NE(toggle, nullptr);
  ASSERT_TRUE(toggle->isCheckable());
  EXPECT_FALSE(toggle->isChecked());

  toggle->trigger();
  // The model publishes why, and the overview shows it.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return bridge_->current() &&
               bridge_->current()->host.error == "Enter a valid HTTPS server address.";
      },
      30000));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !menuAction("Halvix Host", "Remote access")->isChecked(); }, 30000));
  EXPECT_FALSE(remoteSwitch()->isChecked());
  ASSERT_TRUE(QTest::qWaitFor([&] { return showsText("Enter a valid HTTPS server address."); }, 30000));
  EXPECT_TRUE(showsText("Remote access off"));
}

TEST_F(HostShellTest, TheSwitchConnectsThroughTheRelayAndQuitRecordsTheHostOff) {
  test::FakeRelay relay;
  ::setenv("SSL_CERT_FILE", relay.caFile().c_str(), 1);
  writeDefaults({{"gateway.address", relay.origin()},
                 {"HXServiceURL", relay.origin()},
                 {"host.enabled", false}});
  // The relay holds the host at "Connecting…" until it answers again.
  relay.control({{"op", "configure"}, {"answerAuthenticate", false}});
  start();
  ASSERT_TRUE(remoteSwitch()->isEnabled());
  EXPECT_TRUE(showsText("Remote access off"));

  // On its box: the switch spans the pane, its label does not.
  QTest::mouseClick(remoteSwitch(), Qt::LeftButton, {}, QPoint(6, remoteSwitch()->height() / 2));
  ASSERT_TRUE(QTest::qWaitFor([&] { return showsText("Connecting…"); }, 30000));
  EXPECT_TRUE(remoteSwitch()->isChecked());
  relay.waitFor({{"kind", "authenticated"}}, 0, 30000);
  EXPECT_TRUE(showsText("Connecting…"));

  relay.control({{"op", "configure"}, {"answerAuthenticate", true}});
  relay.control({{"op", "drop"}});
  ASSERT_TRUE(QTest::qWaitFor([&] { return showsText("Remote access on"); }, 60000));
  EXPECT_EQ(readDefaults().value("host.enabled", false), true);

  QAction* quit = menuAction("Halvix Host", "Quit");
  ASSERT_NE(quit, nullptr);
  quit->trigger();
  EXPECT_EQ(runUntilQuit(), 0);
  EXPECT_EQ(readDefaults().value("host.enabled", true), false);
}

TEST_F(HostShellTest, ABusyGuiThreadNeitherStopsHeartbeatsNorAPairing) {
  test::FakeRelay relay;
  ::setenv("SSL_CERT_FILE", relay.caFile().c_str(), 1);
  writeDefaults({{"gateway.address", relay.origin()}, {"HXServiceURL", relay.origin()}});
  relay.control({{"op", "configure"}, {"logPings", true}});
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return showsText("Remote access on"); }, 60000));

  // A person opens the pairing pane, which asks for a code.
  auto* sidebar = window()->findChild<QListWidget*>();
  ASSERT_NE(sidebar, nullptr);
  sidebar->setCurrentRow(static_cast<int>(HostPane::pairing));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return bridge_->current() && !bridge_->current()->host.pairingCode.empty(); }, 60000));
  const std::string code = bridge_->current()->host.pairingCode;
  const std::int64_t since = relay.lastSeq();

  // From here the GUI thread handles no event for 20 s: the model goes on
  // alone, and a device pairs meanwhile.
  const auto busyUntil = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  ManualEventLoop loop;
  loop.setWallNow(WallTime::now());
  test::RelayDevicePeer phone(relay, loop, "Phone");
  net::BeastHttpsClient https({.trustedCertificates = relay.caFile()});
  test::BlockingHttpsExchange exchange(https);
  std::string link;
  ShortPairing::resolve(*ShortPairing::code(code), {*Url::parse(relay.origin())}, exchange,
                        loop.wallNow(), [&](ShortPairing::Resolution r) {
                          if (auto* found = std::get_if<std::string>(&r)) link = *found;
                        });
  ASSERT_TRUE(link.starts_with("halvix://")) << link;
  const RelayPairing pairing = RelayPairing::decode(link, loop.wallNow());
  ASSERT_EQ(phone
                .request({{"op", "connect"},
                          {"service", relay.origin()},
                          {"endpoint", "desktop"},
                          {"hostID", pairing.host.id},
                          {"pairingToken", pairing.token}})
                .value("ready", false),
            true);
  ASSERT_TRUE(phone
                  .request({{"op", "hello"},
                            {"endpoint", "desktop"},
                            {"to", pairing.host.id},
                            {"toEndpoint", "desktop"},
                            {"pairingToken", pairing.token},
                            {"wait", false}})
                  .contains("ok"));
  ASSERT_EQ(phone
                .request({{"op", "accept"},
                          {"endpoint", "desktop"},
                          {"expectedKey", toJson(pairing.host.publicKey)},
                          {"timeoutMs", 20000}})
                .value("ok", false),
            true);
  const Json greeting =
      phone.request({{"op", "receive"}, {"endpoint", "desktop"}, {"timeoutMs", 20000}});
  ASSERT_TRUE(greeting.contains("text")) << greeting.dump();
  EXPECT_TRUE(decodeJson<SignalMessage>(greeting.at("text").get<std::string>())
                  .is<SignalMessage::Authenticated>());
  std::this_thread::sleep_until(busyUntil);

  // Pings every 5 s all along, on the connection the host had before.
  int pings = 0;
  const Json events = relay.control({{"op", "events"}, {"since", since}})["events"];
  for (const auto& event : events) {
    if (event.value("kind", "") == "ping" && event.value("device", Json()) == Json(pairing.host.id))
      ++pings;
    EXPECT_NE(event.value("kind", ""), "pingIgnored");
  }
  EXPECT_GE(pings, 3);
  // Back to its events, the window shows the new device.
  const auto listsPhone = [&] {
    for (QWidget* row : window()->findChildren<QWidget*>()) {
      if (row->objectName().startsWith("device-") && row->accessibleName() == "Phone") return true;
    }
    return false;
  };
  ASSERT_TRUE(QTest::qWaitFor(listsPhone, 30000));
  EXPECT_TRUE(bridge_->current()->host.running);
}

// The Settings window, opened from the sidebar, on one of its tabs.
QTabWidget* openSettings(QMainWindow* window, const QString& tab) {
  auto* open = window->findChild<QPushButton*>("sidebar-settings");
  if (open == nullptr) return nullptr;
  QTest::mouseClick(open, Qt::LeftButton);
  QTabWidget* settings = nullptr;
  if (!QTest::qWaitFor(
          [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
              if (widget->objectName() == "host-settings" && widget->isVisible())
                settings = qobject_cast<QTabWidget*>(widget);
            }
            return settings != nullptr;
          },
          30000)) {
    return nullptr;
  }
  for (int index = 0; index < settings->count(); ++index) {
    if (settings->tabText(index) == tab) settings->setCurrentIndex(index);
  }
  return settings;
}

// A host switched on at an address where no relay answers: Settings,
// Connection shows the address in a field with the state and the last error
// beside it, and a new address saved there is used at once, the host still on.
TEST_F(HostShellTest, TheRelayAddressIsChangedInSettingsAndUsedAtOnce) {
  test::FakeRelay relay;
  ::setenv("SSL_CERT_FILE", relay.caFile().c_str(), 1);
  const std::string dead = "https://127.0.0.1:9";
  writeDefaults({{"gateway.address", dead}, {"host.enabled", true}});
  start();
  QTabWidget* settings = openSettings(window(), "Connection");
  ASSERT_NE(settings, nullptr);
  auto* field = settings->findChild<QLineEdit*>("service-url");
  auto* state = settings->findChild<QLabel*>("relay-state");
  auto* error = settings->findChild<QLabel*>("relay-error");
  auto* save = settings->findChild<QPushButton*>("relay-save");
  ASSERT_TRUE(field && state && error && save);
  EXPECT_TRUE(field->isVisible()) << "no hidden gesture opens it";
  EXPECT_TRUE(field->isEnabled()) << "the host is on, and the address can still change";
  EXPECT_EQ(field->text().toStdString(), dead);
  ASSERT_TRUE(QTest::qWaitFor([&] { return error->isVisible(); }, 60000));
  EXPECT_TRUE(error->text().startsWith("Cannot connect: ")) << error->text().toStdString();

  settings->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(settings));
  field->setFocus();
  field->selectAll();
  QTest::keyClicks(field, "ftp://relay.test");
  EXPECT_FALSE(save->isEnabled()) << "an address the host cannot use";
  auto* hint = settings->findChild<QLabel*>("relay-address-hint");
  ASSERT_NE(hint, nullptr);
  EXPECT_TRUE(hint->isVisible()) << "a disabled Save says why";
  EXPECT_TRUE(hint->text().contains("https://")) << hint->text().toStdString();
  field->selectAll();
  QTest::keyClicks(field, QString::fromStdString(relay.origin()));
  ASSERT_TRUE(save->isEnabled());
  EXPECT_FALSE(hint->isVisible());
  QTest::mouseClick(save, Qt::LeftButton);
  relay.waitFor({{"kind", "authenticated"}}, 0, 60000);
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->text() == "Waiting for device"; }, 60000))
      << state->text().toStdString();
  EXPECT_FALSE(error->isVisible()) << error->text().toStdString();
  EXPECT_EQ(readDefaults().value("gateway.address", ""), relay.origin());
  EXPECT_TRUE(bridge_->current()->host.desiredRunning);
}

// Switching Remote access on in Settings without an address says why, under
// the switch, and the switch falls back off.
TEST_F(HostShellTest, RemoteAccessWithoutAnAddressSaysWhereToEnterOne) {
  writeDefaults({{"HXServiceURL", ""}, {"host.enabled", false}});
  start();
  QTabWidget* settings = openSettings(window(), "General");
  ASSERT_NE(settings, nullptr);
  auto* access = settings->findChild<QCheckBox*>("settings-remote-access");
  auto* footer = settings->findChild<QLabel*>("remote-access-footer");
  ASSERT_TRUE(access && footer);
  EXPECT_EQ(footer->text().toStdString(), "Devices cannot connect.");
  QTest::mouseClick(access, Qt::LeftButton, {}, QPoint(6, access->height() / 2));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return footer->text().toStdString() == HostModel::kNoAddressText; }, 30000))
      << footer->text().toStdString();
  EXPECT_FALSE(access->isChecked());
}

// The Settings window's voice provider, typed in as a person does: what is
// saved reaches the user defaults and the key the keychain, never the
// window again.
TEST_F(HostShellTest, TheVoiceProviderIsSavedToTheDefaultsAndItsKeyOnlyToTheKeychain) {
  writeDefaults({{"host.enabled", false}});
  start();
  auto* open = window()->findChild<QPushButton*>("sidebar-settings");
  ASSERT_NE(open, nullptr);
  QTest::mouseClick(open, Qt::LeftButton);
  QTabWidget* settings = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
          if (widget->objectName() == "host-settings" && widget->isVisible())
            settings = qobject_cast<QTabWidget*>(widget);
        }
        return settings != nullptr;
      },
      30000));
  for (int tab = 0; tab < settings->count(); ++tab) {
    if (settings->tabText(tab) == "Voice") settings->setCurrentIndex(tab);
  }
  auto* endpoint = settings->findChild<QLineEdit*>("voice-endpoint");
  auto* model = settings->findChild<QLineEdit*>("voice-model");
  auto* voice = settings->findChild<QLineEdit*>("voice-name");
  auto* save = settings->findChild<QPushButton*>("voice-save");
  auto* refusal = settings->findChild<QLabel*>("voice-refusal");
  auto* key = settings->findChild<QLineEdit*>("voice-key");
  auto* saveKey = settings->findChild<QPushButton*>("voice-save-key");
  auto* removeKey = settings->findChild<QPushButton*>("voice-remove-key");
  ASSERT_TRUE(endpoint && model && voice && save && refusal && key && saveKey && removeKey);
  ASSERT_TRUE(endpoint->isVisible());

  const auto type = [](QLineEdit* edit, const QString& text) {
    edit->clear();
    QTest::keyClicks(edit, text);
  };
  // Every action the window posted has run once the program's loop answers,
  // and the state it published waits among the GUI's events.
  const auto programCaughtUp = [&] {
    runOnAndWait(thread_->loop(), [] {});
    QCoreApplication::processEvents();
  };
  const auto kept = [&] {
    Json values = Json::object();
    const Json all = readDefaults();
    for (const auto name : {VoiceProviderSettings::kEndpointKey, VoiceProviderSettings::kModelKey,
                            VoiceProviderSettings::kVoiceKey}) {
      if (all.contains(std::string(name))) values[std::string(name)] = all[std::string(name)];
    }
    return values;
  };

  const Json first = {{"voice.provider.endpoint", "wss://voice.example.test/v1"},
                      {"voice.provider.model", "speech-1"},
                      {"voice.provider.voice", "Juniper"}};
  const QString refused = "The endpoint must be a wss:// address.";
  struct Case {
    const char* what;
    QString endpoint, model, voice;
    QString refusal;
    Json kept;
  };
  const Case cases[] = {
      {"saved trimmed", " wss://voice.example.test/v1 ", " speech-1 ", "Juniper", "", first},
      {"ws:// is refused", "ws://voice.example.test", "other", "Other", refused, first},
      {"https:// is refused", "https://voice.example.test", "other", "Other", refused, first},
      {"no host is refused", "wss://", "other", "Other", refused, first},
      {"no voice removes the voice",
       "wss://voice.example.test/v2",
       "speech-2",
       "",
       "",
       {{"voice.provider.endpoint", "wss://voice.example.test/v2"},
        {"voice.provider.model", "speech-2"}}},
      {"no endpoint removes all three", "", "speech-3", "Juniper", "", Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    type(endpoint, c.endpoint);
    type(model, c.model);
    type(voice, c.voice);
    QTest::mouseClick(save, Qt::LeftButton);
    programCaughtUp();
    EXPECT_EQ(refusal->text(), c.refusal);
    EXPECT_EQ(kept(), c.kept);
  }

  // The key: kept trimmed in the key store, then only "Key saved" shows.
  const std::string secret = "sk-test-4f1c9a7e";
  const KeychainStore keychain(Folders::forCurrentUser().data);
  ASSERT_TRUE(key->isVisible());
  EXPECT_FALSE(removeKey->isVisible());
  type(key, "   ");
  QTest::mouseClick(saveKey, Qt::LeftButton);
  programCaughtUp();
  EXPECT_EQ(keychain.read(VoiceProviderSettings::kKeyAccount), std::nullopt) << "a blank key";
  EXPECT_TRUE(key->isVisible());
  type(key, QString::fromStdString("  " + secret + " "));
  EXPECT_EQ(key->displayText().toStdString().find(secret), std::string::npos);
  QTest::mouseClick(saveKey, Qt::LeftButton);
  EXPECT_TRUE(key->text().isEmpty()) << "the field lets go of the key at once";
  ASSERT_TRUE(QTest::qWaitFor([&] { return removeKey->isVisible(); }, 30000));
  EXPECT_FALSE(key->isVisible());
  EXPECT_EQ(keychain.read(VoiceProviderSettings::kKeyAccount), Bytes(secret.begin(), secret.end()));
  bool keySavedShown = false;
  for (QLabel* label : settings->findChildren<QLabel*>()) {
    EXPECT_FALSE(label->text().contains(QString::fromStdString(secret)));
    keySavedShown = keySavedShown || (label->text() == "Key saved" && label->isVisible());
  }
  for (QLineEdit* edit : settings->findChildren<QLineEdit*>())
    EXPECT_FALSE(edit->text().contains(QString::fromStdString(secret))) << edit->objectName().toStdString();
  EXPECT_TRUE(keySavedShown);
  EXPECT_EQ(readDefaults().dump().find(secret), std::string::npos);

  QTest::mouseClick(removeKey, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return key->isVisible(); }, 30000));
  EXPECT_FALSE(removeKey->isVisible());
  EXPECT_EQ(keychain.read(VoiceProviderSettings::kKeyAccount), std::nullopt);
}

// Remote unlock on a computer with none of its set-up (no system bus, the
// build tree's copy, no certification), with the real controller.
TEST_F(HostShellTest, TheMenuLeadsToRemoteUnlockWhichShowsTheControllerAndWhatIsMissing) {
  start();
  // The host's menu shows the state and opens the section.
  QAction* line = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (line = menuActionStartingWith("Halvix Host", "Remote unlock: ")) != nullptr; }, 30000));
  EXPECT_EQ(line->text(), "Remote unlock: off");
  line->trigger();
  auto* settings = qobject_cast<QTabWidget*>(topLevelNamed("host-settings"));
  ASSERT_NE(settings, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return settings->isVisible(); }, 10000));
  EXPECT_EQ(settings->tabText(settings->currentIndex()), "Remote unlock");

  auto* reason = settings->findChild<QLabel*>("remote-unlock-reason");
  auto* missing = settings->findChild<QLabel*>("remote-unlock-missing");
  auto* toggle = settings->findChild<QCheckBox*>("remote-unlock-switch");
  ASSERT_NE(reason, nullptr);
  ASSERT_NE(missing, nullptr);
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(reason->text().toStdString(), LockedUseCertification::unsupportedReason);
  EXPECT_TRUE(missing->isVisible());
  EXPECT_TRUE(missing->text().startsWith("Still missing: the installed Halvix Host"))
      << missing->text().toStdString();
  EXPECT_TRUE(missing->text().contains("the lock service and this computer's certification."));
  EXPECT_TRUE(settings->findChild<QLabel*>("remote-unlock-no-devices")->isVisible());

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
  settings->findChild<QPushButton*>("remote-unlock-steps")->click();
  QWidget* guide = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (guide = topLevelNamed("permission-guide")) && guide->isVisible(); }, 10000));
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
