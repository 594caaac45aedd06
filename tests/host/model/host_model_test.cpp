// The host model's start-up, start and stop and the relay service's
// callbacks, on a manual loop with every part faked.

#include "host/model/host_model.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "platform/defaults/json_file_user_defaults.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_host_service.h"
#include "tests/support/fake_login_item.h"
#include "tests/support/fake_pasteboard.h"
#include "tests/support/fake_permission_probe.h"
#include "tests/support/fake_system_power.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAddress = "https://relay.example.com";

// A service's callbacks, kept past the service's end.
struct Callbacks {
  explicit Callbacks(const HostService& s)
      : onReady(s.onReady), onState(s.onState), onPairing(s.onPairing), onDevices(s.onDevices), onError(s.onError) {}
  decltype(HostService::onReady) onReady;
  decltype(HostService::onState) onState;
  decltype(HostService::onPairing) onPairing;
  decltype(HostService::onDevices) onDevices;
  decltype(HostService::onError) onError;
};

DeviceIdentity device(const std::string& id, const std::string& name) {
  return DeviceIdentity{.id = id, .name = name, .hardwareModel = std::nullopt, .publicKey = Bytes(65, 4)};
}

class HostModelTest : public ::testing::Test {
 protected:
  HostModelTest() : defaults(folder / "user-defaults.json") {}

  // A model made of fakes that stay reachable through the raw pointers.
  std::unique_ptr<HostModel> make(bool testRun = false) {
    auto loginItem = std::make_unique<test::FakeLoginItem>();
    auto power = std::make_unique<test::FakeSystemPower>();
    auto probe = std::make_unique<test::FakePermissionProbe>();
    auto lockedUse = std::make_unique<test::FakeHostLockedUse>();
    auto network = std::make_unique<test::FakeNetworkStatusModel>();
    loginItem->current = loginStatus;
    loginItem->failure = loginFailure;
    lockedUse->approvals = approvals;
    this->loginItem = loginItem.get();
    this->power = power.get();
    this->probe = probe.get();
    this->lockedUse = lockedUse.get();
    this->network = network.get();
    HostModel::Parts parts{
        .folders = Folders{folder / "data", folder / "run", folder / "Downloads", folder / "Documents",
                           folder / "config"},
        .defaults = defaults,
        .loginItem = std::move(loginItem),
        .power = std::move(power),
        .permissions = std::move(probe),
        .lockedUse = std::move(lockedUse),
        .network = std::move(network),
        .permissionGuide = std::make_unique<test::FakePermissionGuide>(),
        .pasteboard = &pasteboard,
        .activateCodex = [this] { ++codexActivations; },
        .makeService = [this](const Url& url, const std::string& token) -> std::unique_ptr<HostService> {
          if (serviceFailure) throw std::runtime_error(*serviceFailure);
          made.push_back({.address = url.text, .token = token});
          auto service = std::make_unique<test::FakeHostService>(made.back());
          live = service.get();
          return service;
        },
        .bootstrapFile = bootstrapFile,
    };
    return std::make_unique<HostModel>(loop, std::move(parts), testRun);
  }

  // The newest service, while the model holds it.
  test::FakeHostService& service() {
    EXPECT_TRUE(!made.empty() && made.back().alive);
    return *live;
  }

  test::TempFolder folder;
  JsonFileUserDefaults defaults;
  ManualEventLoop loop;
  test::FakePasteboard pasteboard;
  LoginItemStatus loginStatus = LoginItemStatus::absent;
  std::optional<std::string> loginFailure;
  std::optional<std::string> serviceFailure;
  std::optional<fs::path> bootstrapFile;
  std::map<std::string, Bytes> approvals;
  int codexActivations = 0;

  test::FakeLoginItem* loginItem = nullptr;
  test::FakeSystemPower* power = nullptr;
  test::FakePermissionProbe* probe = nullptr;
  test::FakeHostLockedUse* lockedUse = nullptr;
  test::FakeNetworkStatusModel* network = nullptr;
  std::deque<test::FakeHostService::Record> made;
  test::FakeHostService* live = nullptr;
};

TEST_F(HostModelTest, UnderTheTestHarnessOnlyInitialValues) {
  defaults.setString(HostModel::kAddressKey, kAddress);
  auto model = make(true);
  loop.advance(Seconds(10));
  EXPECT_EQ(model->snapshot(), (HostSnapshot{.serviceAddress = kAddress}));
  EXPECT_EQ(made.size(), 0u);
  EXPECT_EQ(probe->reads, 0);
  EXPECT_EQ(loginItem->registrations, 0);
  EXPECT_EQ(codexActivations, 0);
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(HostModelTest, StartAtLoginIsNeverSwitchedOnWithoutThePerson) {
  struct Case {
    const char* name;
    std::optional<std::string> address;
    std::optional<bool> enabled;
    LoginItemStatus status;
    bool launchOnLogin;
    bool started;
  };
  const Case cases[] = {
      {"a first start with an address", kAddress, {}, LoginItemStatus::absent, false, true},
      {"an entry the person made is kept", kAddress, true, LoginItemStatus::enabled, true, true},
      {"a hidden entry is the person's choice", kAddress, {}, LoginItemStatus::hidden, false, true},
      {"switched off", kAddress, false, LoginItemStatus::absent, false, false},
      {"no address", {}, {}, LoginItemStatus::absent, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* key : {HostModel::kAddressKey, HostModel::kEnabledKey, HostModel::kLoginConfiguredKey}) {
      defaults.remove(key);
    }
    made.clear();
    if (c.address) defaults.setString(HostModel::kAddressKey, *c.address);
    if (c.enabled) defaults.setBoolean(HostModel::kEnabledKey, *c.enabled);
    loginStatus = c.status;
    auto model = make();
    loop.runUntilIdle();
    EXPECT_EQ(loginItem->registrations, 0);
    EXPECT_EQ(defaults.boolean(HostModel::kLoginConfiguredKey), std::nullopt);
    EXPECT_EQ(model->snapshot().error, std::nullopt);
    EXPECT_EQ(model->snapshot().launchOnLogin, c.launchOnLogin);
    EXPECT_EQ(made.size(), c.started ? 1u : 0u);
    EXPECT_EQ(model->snapshot().desiredRunning, c.started);
  }
}

TEST_F(HostModelTest, SetLaunchOnLoginRecordsTheChoice) {
  auto model = make(true);
  model->setLaunchOnLogin(false);
  EXPECT_EQ(defaults.boolean(HostModel::kLoginConfiguredKey), true);
  EXPECT_FALSE(model->snapshot().launchOnLogin);
  model->setLaunchOnLogin(true);
  EXPECT_TRUE(model->snapshot().launchOnLogin);
  loginItem->failure = "read-only configuration";
  model->setLaunchOnLogin(false);
  EXPECT_EQ(model->snapshot().error, "read-only configuration");
  EXPECT_TRUE(model->snapshot().launchOnLogin);
}

TEST_F(HostModelTest, AddressRules) {
  struct Case {
    const char* text;
    std::optional<std::string> accepted;
  };
  const Case cases[] = {
      {"https://relay.example.com", "https://relay.example.com"},
      {"  HTTPS://relay.example.com/base/ \n", "HTTPS://relay.example.com/base/"},
      {"https://relay.example.com:8443", "https://relay.example.com:8443"},
      {"http://relay.example.com", {}},
      {"https://", {}},
      {"https:///path", {}},
      {"https://ada@relay.example.com", {}},
      {"https://ada:secret@relay.example.com", {}},
      {"https://relay.example.com/?x=1", {}},
      {"https://relay.example.com/?", {}},
      {"https://relay.example.com/#top", {}},
      {"relay.example.com", {}},
      {"https://relay example.com", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = HostModel::serviceURL(c.text);
    EXPECT_EQ(url ? std::optional(url->text) : std::nullopt, c.accepted);
  }

  auto model = make(true);
  model->setServiceAddress("http://relay.example.com");
  model->start();
  EXPECT_EQ(model->snapshot().error, "Enter a valid HTTPS server address.");
  EXPECT_FALSE(model->snapshot().desiredRunning);
  EXPECT_EQ(defaults.string(HostModel::kAddressKey), std::nullopt);
  EXPECT_EQ(defaults.boolean(HostModel::kEnabledKey), std::nullopt);
  EXPECT_TRUE(made.empty());

  model->setServiceAddress("  HTTPS://relay.example.com \t");
  model->start();
  EXPECT_EQ(defaults.string(HostModel::kAddressKey), "HTTPS://relay.example.com");
  EXPECT_EQ(defaults.boolean(HostModel::kEnabledKey), true);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made.back().address, "HTTPS://relay.example.com");
  EXPECT_EQ(model->snapshot().address, "HTTPS://relay.example.com");
  EXPECT_EQ(model->snapshot().registrationDeviceID, "host-device");
  EXPECT_EQ(network->calls.back(), "update HTTPS://relay.example.com foreground");

  // A start at the address in use changes nothing.
  model->start();
  EXPECT_EQ(made.size(), 1u);
  // A start at another address moves the running host there at once: the
  // old service stops, its invitation and error go, a new one connects.
  live->onPairing("halvix://p/12345678");
  live->onError("The relay refused this host's credentials.");
  model->setServiceAddress("https://other.example.com");
  model->start();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made.front().count("stop"), 1);
  EXPECT_EQ(made.back().address, "https://other.example.com");
  EXPECT_EQ(made.back().count("start"), 1);
  EXPECT_EQ(model->snapshot().address, "https://other.example.com");
  EXPECT_EQ(model->snapshot().pairingCode, "");
  EXPECT_EQ(model->snapshot().error, std::nullopt);
  EXPECT_TRUE(model->snapshot().desiredRunning);
  EXPECT_EQ(defaults.string(HostModel::kAddressKey), "https://other.example.com");
  EXPECT_NE(std::find(network->calls.begin(), network->calls.end(), "update https://other.example.com foreground"),
            network->calls.end());

  // Without an address the refusal says what is missing.
  auto unset = make(true);
  unset->setServiceAddress(" ");
  unset->start();
  EXPECT_EQ(unset->snapshot().error, HostModel::kNoAddressText);

  // The default: the installation's official address, else none.
  model->resetServiceAddress();
  EXPECT_EQ(defaults.string(HostModel::kAddressKey), std::nullopt);
  EXPECT_EQ(model->snapshot().serviceAddress, HostModel::defaultServiceAddress(defaults));
  defaults.setString(HostModel::kServiceURLKey, "https://official.example.com/");
  model->resetServiceAddress();
  EXPECT_EQ(model->snapshot().serviceAddress, "https://official.example.com/");
  defaults.setString(HostModel::kServiceURLKey, "http://plain.example.com/");
  EXPECT_EQ(HostModel::defaultServiceAddress(defaults), HostModel::defaultServiceAddress(JsonFileUserDefaults(folder / "empty.json")));
}

TEST_F(HostModelTest, BootstrapTokenIsReadOnceAndDroppedWhenReady) {
  bootstrapFile = folder / "bootstrap";
  std::ofstream(*bootstrapFile) << "enrol-123\n";
  auto model = make(true);
  model->setServiceAddress(kAddress);
  model->start();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made.back().token, "enrol-123");
  EXPECT_EQ(model->bootstrapToken(), "enrol-123");
  EXPECT_TRUE(fs::exists(*bootstrapFile));
  service().ready();
  EXPECT_EQ(model->bootstrapToken(), "");

  // An unreadable file is no reason not to start.
  bootstrapFile = folder / "missing";
  auto other = make(true);
  other->setServiceAddress(kAddress);
  other->start();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made.back().token, "");
}

TEST_F(HostModelTest, ReadyLossAndStop) {
  auto model = make(true);
  model->setServiceAddress(kAddress);
  model->start();
  auto& relay = service();
  relay.onError("Host pending approval");
  EXPECT_EQ(model->snapshot().error, "Host pending approval");
  relay.onState("Connecting");
  EXPECT_EQ(model->snapshot().status, "Connecting");

  relay.ready();
  EXPECT_EQ(model->snapshot().status, "Waiting for device");
  EXPECT_TRUE(model->snapshot().running);
  EXPECT_EQ(model->snapshot().error, std::nullopt);
  ASSERT_EQ(power->held.size(), 1u);
  EXPECT_EQ(power->held.begin()->second, "Halvix unattended host");
  EXPECT_EQ(made.back().count("bindChatTransport"), 1);
  relay.ready();  // one assertion however often
  EXPECT_EQ(power->held.size(), 1u);

  relay.onPairing("halvix://p/12345678");
  relay.lost();
  EXPECT_EQ(model->snapshot().status, "Reconnecting");
  EXPECT_FALSE(model->snapshot().running);
  EXPECT_EQ(model->snapshot().pairingCode, "");
  relay.ready();

  model->stop();
  EXPECT_EQ(made.back().count("stop"), 1);
  EXPECT_FALSE(model->hasService());
  EXPECT_TRUE(power->held.empty());
  EXPECT_EQ(model->snapshot().status, "Stopped");
  EXPECT_FALSE(model->snapshot().desiredRunning);
  EXPECT_EQ(defaults.boolean(HostModel::kEnabledKey), false);
  EXPECT_EQ(network->calls.back(), "sessionEnded");
}

TEST_F(HostModelTest, AReplacedServicesCallbacksAreDropped) {
  auto model = make();
  model->setServiceAddress(kAddress);
  model->start();
  service().lost();
  // What the first service would call later, kept past its end.
  const Callbacks stale(service());
  // The wake rebuilds a service that is not running.
  power->wake();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made.front().count("stop"), 1);
  EXPECT_FALSE(made.front().alive);
  auto& second = service();

  stale.onState("old state");
  stale.onPairing("halvix://p/00000000");
  stale.onError("old error");
  stale.onReady();
  stale.onDevices({device("d1", "Old")});
  EXPECT_EQ(model->snapshot().status, "Reconnecting");
  EXPECT_EQ(model->snapshot().pairingCode, "");
  EXPECT_EQ(model->snapshot().error, std::nullopt);
  EXPECT_FALSE(model->snapshot().running);
  EXPECT_TRUE(model->snapshot().pairedDevices.empty());

  second.ready();
  EXPECT_TRUE(model->snapshot().running);
  const Callbacks stopped(second);
  model->stop();
  stopped.onPairing("halvix://p/11111111");
  EXPECT_EQ(model->snapshot().pairingCode, "");
}

TEST_F(HostModelTest, AFailedCreationWaitsForTheHealthTick) {
  serviceFailure = "The credential vault is damaged.";
  auto model = make();
  model->setServiceAddress(kAddress);
  model->start();
  EXPECT_EQ(model->snapshot().error, "The credential vault is damaged.");
  EXPECT_EQ(model->snapshot().status, "Not ready");
  EXPECT_TRUE(model->snapshot().desiredRunning);
  serviceFailure.reset();
  loop.advance(Seconds(4));
  EXPECT_TRUE(made.empty());
  loop.advance(Seconds(1));
  EXPECT_EQ(made.size(), 1u);
}

TEST_F(HostModelTest, InvitationsOnlyWhilePairingIsWanted) {
  auto model = make(true);
  model->setServiceAddress(kAddress);
  model->start();
  auto& relay = service();
  relay.ready();
  relay.onDevices({device("d1", "Phone")});
  relay.onPairingRenew();
  EXPECT_EQ(made.back().count("invite"), 0);

  model->renewInvitation();
  EXPECT_EQ(made.back().count("invite"), 1);
  relay.onPairing("halvix://p/12345678");
  EXPECT_EQ(model->snapshot().pairingCode, "halvix://p/12345678");
  // Expired while the person still waits: renewed.
  relay.onPairing("");
  relay.onPairingRenew();
  EXPECT_EQ(made.back().count("invite"), 2);
  // A device paired: nobody waits any more.
  relay.onPairing("");
  relay.onDevices({device("d1", "Phone"), device("d2", "Tablet")});
  relay.onPairingRenew();
  EXPECT_EQ(made.back().count("invite"), 2);
  EXPECT_EQ(model->snapshot().pairedDevices.size(), 2u);
}

TEST_F(HostModelTest, OneInvitationIsAskedUntilItsCodeComesBack) {
  auto model = make(true);
  model->setServiceAddress(kAddress);
  model->start();
  model->renewInvitation();  // a person waits to pair; the relay is not ready yet
  auto& relay = service();
  relay.ready();
  EXPECT_EQ(made.back().count("invite"), 2) << "the ready relay asks: the first ask went nowhere";
  // The relay lists its devices before it answers the invitation: a second
  // one would replace the code the console already printed.
  relay.onPairing("");  // the service clears the old code as it asks
  relay.onDevices({device("d1", "Phone")});
  EXPECT_EQ(made.back().count("invite"), 2);
  relay.onPairing("halvix://p/12345678");
  relay.onPairing("");
  relay.onPairingRenew();  // expired
  EXPECT_EQ(made.back().count("invite"), 3);
  relay.onPairingRenew();  // expired unanswered
  EXPECT_EQ(made.back().count("invite"), 4) << "an invitation never answered is not waited for forever";
  // The link drops before the answer: the ready link asks again.
  relay.lost();
  relay.ready();
  EXPECT_EQ(made.back().count("invite"), 5);
  relay.onError("The relay refused the invitation.");
  relay.onDevices({device("d1", "Phone")});
  EXPECT_EQ(made.back().count("invite"), 6) << "a refused invitation is not waited for";
}

TEST_F(HostModelTest, LockedUseApprovalFollowsTheDeviceList) {
  struct Case {
    const char* name;
    std::vector<DeviceIdentity> listed;
    std::vector<std::string> revoked;
  };
  const Case cases[] = {
      {"both listed", {device("d1", "Phone"), device("d2", "Tablet")}, {}},
      {"only d1 listed", {device("d1", "Phone")}, {"d2"}},
      {"none listed", {}, {"d1", "d2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    approvals = {{"d1", Bytes(65, 4)}, {"d2", Bytes(65, 4)}};
    auto model = make(true);
    model->setServiceAddress(kAddress);
    model->start();
    auto& relay = service();
    relay.ready();
    relay.onDevices(c.listed);
    EXPECT_EQ(lockedUse->revoked, c.revoked);
    for (const auto& listed : c.listed) EXPECT_EQ(lockedUse->approvals.count(listed.id), 1u) << listed.id;
    // Only the relay's own revocation goes to the relay.
    EXPECT_EQ(made.back().count("revoke d2"), 0);
  }
}

TEST_F(HostModelTest, RevokingADeviceDropsItsApprovalAndTellsTheRelay) {
  approvals = {{"d1", Bytes(65, 4)}, {"d2", Bytes(65, 4)}};
  auto model = make(true);
  model->setServiceAddress(kAddress);
  model->start();
  service().ready();
  model->revokeDevice("d2");
  EXPECT_EQ(lockedUse->revoked, std::vector<std::string>{"d2"});
  EXPECT_EQ(lockedUse->approvals.count("d1"), 1u);
  EXPECT_EQ(made.back().count("revoke d2"), 1);
}

TEST_F(HostModelTest, SleepAndWake) {
  auto model = make();
  model->setServiceAddress(kAddress);
  model->start();
  service().ready();
  power->sleep();  // nothing held down yet: nothing to release
  power->wake();   // a running service is kept
  EXPECT_EQ(made.size(), 1u);
  model->stop();
  power->wake();  // switched off: nothing restarts
  EXPECT_EQ(made.size(), 1u);
}

TEST_F(HostModelTest, ObserversSeeEveryChange) {
  auto model = make(true);
  std::vector<std::string> statuses;
  int calls = 0;
  auto observation = model->observe([&](const HostSnapshot& s) {
    ++calls;
    if (statuses.empty() || statuses.back() != s.status) statuses.push_back(s.status);
  });
  model->setServiceAddress(kAddress);
  EXPECT_EQ(calls, 1);
  model->setServiceAddress(kAddress);  // no change, no call
  EXPECT_EQ(calls, 1);
  model->start();
  service().ready();
  model->stop();
  observation.reset();
  const int before = calls;
  model->start();
  service().ready();
  EXPECT_EQ(calls, before);
  EXPECT_EQ(statuses, (std::vector<std::string>{"Ready", "Waiting for device", "Stopped"}));
}

TEST_F(HostModelTest, ClipboardFilesInstalledAreNotSentBack) {
  auto model = make(true);
  model->setServiceAddress(kAddress);
  model->start();
  pasteboard.copyFiles({"/home/ada/a.txt"});
  auto& files = service().files();
  ASSERT_TRUE(files.onClipboardFilesInstalled);
  files.onClipboardFilesInstalled({"/home/ada/a.txt"});
  ASSERT_TRUE(files.resolveRemoteSelection);
  std::vector<fs::path> selected;
  TaskHandle pull = spawn(loop, "pull the selection", [&]() -> Task<void> {
    auto task = files.resolveRemoteSelection();
    selected = co_await std::move(task);
  });
  loop.runUntilIdle();
  EXPECT_EQ(selected, std::vector<fs::path>{"/home/ada/a.txt"});
}

}  // namespace
}  // namespace hx
