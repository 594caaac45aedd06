// The host's side of the whole remote-unlock road, as the unlock road test
// runs it: the console user's process with the real locked-use controller
// (behind the host model's HostLockedUse), its desktop endpoint on the test
// relay, the real system facts (logind on the system bus, the configured
// screen locker, the X display, the compatibility lists where an
// installation has them) and the installed privacy guard.
//
//   unlock_road_host '<settings JSON>'
//
// Settings: "relay" (origin), "ca" (its authority), "device" and "deviceKey"
// (the trusted device's identifier and relay key in base64), "folder" (this
// user's private folder), "display", "guard" (the guard program), "socket"
// (the service's host socket).
//
// It prints one JSON line per event: {"event":"ready","hostID":...,
// "hostKey":...} (its relay key in base64) once the relay knows it, "phase" on each change of the unlock lifecycle, "desktop"
// when an unlock hands over the desktop session, "registered" with "device"
// when a device's unlock key is first registered, "stopDesktop", "locked",
// and "done" with "what" and "reason" after each command; "ready" carries the
// controller's first reason. Commands, one JSON line each on standard input:
// {"op":"enable"} (the user turns remote unlock on), {"op":"approve",
// "device":...}, {"op":"lock"} (the user locks the screen), {"op":"restore"},
// {"op":"quit"}.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/codec/base64.h"
#include "core/codec/json_codec.h"
#include "core/protocol/host_capabilities.h"
#include "core/protocol/locked_use_service.h"
#include "core/protocol/signal_message.h"
#include "host/app/controller_locked_use.h"
#include "host/keychain/keychain_store.h"
#include "host/relay/desktop_host_service.h"
#include "host/relay/pairing_store.h"
#include "platform/display/randr_display_server.h"
#include "platform/lockeduse/linux_locked_use_system.h"
#include "platform/lockeduse/service_registration.h"
#include "platform/lockeduse/user_presence.h"
#include "platform/lockeduse/x11_privacy_curtain.h"
#include "platform/loginitem/xdg_autostart_login_item.h"
#include "platform/net/websocket.h"
#include "platform/permissions/permission_probe.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/task.h"
#include "tests/support/relay/fake_peer_hosts.h"

namespace {

using namespace hx;

std::mutex outputLock;

void emit(const Json& event) {
  std::lock_guard lock(outputLock);
  std::cout << dumpJson(event) << std::endl;
}

void emitDesktop() { emit({{"event", "desktop"}}); }

void answerLock(DesktopSignal& wire, const Uuid& requestID, const std::optional<std::string>& failure) {
  wire.send(SignalMessage::LockedUse{LockedUseMessage::Result{requestID, !failure.has_value(), failure}});
}

void emitDone(const std::string& what, const LockedUseController& controller) {
  emit({{"event", "done"}, {"what", what}, {"reason", controller.published().reason}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: unlock_road_host '<settings JSON>'\n";
    return 2;
  }
  const Json settings = parseJson(argv[1]);
  const auto text = [&](const char* key) { return settings.at(key).get<std::string>(); };
  const std::filesystem::path folder = text("folder");
  const std::string display = text("display");

  EventLoop loop;
  KeychainStore keychain(folder);
  PairingStore store(folder, keychain);
  store.save("host-trusted", TrustedKeys{{text("device"), *base64Decode(text("deviceKey"))}});

  std::vector<std::string> relayCalls;
  net::WebSocketOptions socketOptions;
  socketOptions.trustedCertificates = text("ca");
  const Url relay = *Url::parse(text("relay"));
  DesktopHostService service(
      loop, relay, "",
      DesktopHostService::Parts{.store = store,
                                .environment = {.sockets = net::makeWebSocketConnector(loop, socketOptions),
                                                .random = [] { return 0.5; }},
                                .chats = std::make_unique<test::FakeProjectChatHost>(relayCalls),
                                .files = std::make_unique<test::FakeFileTransferHost>(relayCalls),
                                .hostName = "Road",
                                .officialServices = {relay}});

  std::shared_ptr<display::DisplayServer> displays = display::RandrDisplayServer::open(display);
  lockeduse::LinuxLockedUseSystem system(
      loop, lockeduse::LinuxLockedUseSystem::Parts{
                .displayName = display,
                .locker = lockeduse::ScreenLocker::load(lockeduse::ScreenLocker::settingPath()),
                .displays = displays.get(),
                .compatibilityLists = lockeduse::LinuxLockedUseSystem::compatibilityLists()});

  lockeduse::SystemdServiceRegistration registration;
  lockeduse::PolkitUserPresence presence;
  XdgAutostartLoginItem launchAgent(folder / "config", XdgAutostartLoginItem::currentExecutable());
  const X11PermissionProbe permissions = X11PermissionProbe::forEnvironment();
  // As HalvixHost does at start: the guard notes what it floats in the
  // runtime folder.
  const Folders folders = Folders::forCurrentUser();
  folders.createPrivateFolders();
  const std::filesystem::path runtime = folders.runtime;
  ControllerLockedUse lockedUse(
      loop,
      LockedUseController::Environment{
          .service = {.registration = &registration,
                      .unit = std::string(LockedUseService::daemonUnitName),
                      .socketPath = text("socket"),
                      // The service runs as root in its unit; this test's
                      // copy of it is not installed, so only the unit says
                      // who it is.
                      .serviceRequirement =
                          [] {
                            return lockeduse::PeerRequirement{
                                .user = lockeduse::PeerRequirement::User::root,
                                .systemdUnit = std::string(LockedUseService::daemonUnitName)};
                          }},
          .system = &system,
          .presence = &presence,
          .launchAgent = &launchAgent,
          .permissions = &permissions,
          .runsInstalled = [] { return true; },
          .userID = ::getuid(),
          .guard = PrivacyGuardSession::Environment{
              .program = text("guard"),
              .display = display,
              .system = &system,
              .restoreInput =
                  [display, record = lockeduse::floatedDevicesRecord(runtime)] {
                    lockeduse::restoreFloatedInputDevices(display, record);
                  },
              .drawMarker = PrivacyGuardSession::randomMarker}});

  LockedUsePhase lastPhase = lockedUse.controller().published().lifecycle.phase();
  std::set<std::string> registered;
  lockedUse.controller().onChange = [&] {
    for (const auto& [device, key] : lockedUse.controller().published().registered) {
      if (registered.insert(device).second) emit({{"event", "registered"}, {"device", device}});
    }
    const LockedUsePhase phase = lockedUse.controller().published().lifecycle.phase();
    if (phase == lastPhase) return;
    lastPhase = phase;
    emit({{"event", "phase"}, {"phase", std::string(rawValue(phase))}, {"reason", lockedUse.controller().published().reason}});
  };
  lockedUse.onStopDesktop = [] { emit({{"event", "stopDesktop"}}); };
  lockedUse.onLocked = [] { emit({{"event", "locked"}}); };

  // As the host model does: `lock` is answered with lockNow, every other
  // locked-use message goes to the controller, each in a task of its own.
  std::vector<TaskHandle> tasks;
  std::vector<std::shared_ptr<DesktopSignal>> peers;
  service.onPeer = [&](std::shared_ptr<DesktopSignal> signal) {
    // The greeting a device's viewer waits for, announcing remote unlock.
    HostCapabilities capabilities = HostCapabilities::make("Road", false, true, false, false);
    capabilities.lockedUseV1 = true;
    signal->send(SignalMessage::Authenticated{capabilities});
    std::weak_ptr<DesktopSignal> weak = signal;
    signal->onMessage = [&, weak](const SignalMessage& message) {
      const auto* carried = std::get_if<SignalMessage::LockedUse>(&message.value);
      std::shared_ptr<DesktopSignal> wire = weak.lock();
      if (carried == nullptr || !wire) return;
      if (const auto* lock = std::get_if<LockedUseMessage::Lock>(&carried->message.value)) {
        tasks.push_back(spawn(loop, "road lock", [&lockedUse, wire, id = lock->requestID]() -> Task<void> {
          std::optional<std::string> failure;
          try {
            co_await lockedUse.lockNow();
          } catch (const std::exception& e) {
            failure = e.what();
          }
          answerLock(*wire, id, failure);
        }));
        return;
      }
      const std::string hostID = service.registrationDeviceID();
      tasks.push_back(spawn(loop, "road message", [&lockedUse, wire, hostID, m = carried->message]() -> Task<void> {
        Task<void> handling = lockedUse.handleMessage(m, wire, hostID, [](const SessionRequest&) { emitDesktop(); });
        co_await std::move(handling);
      }));
    };
    peers.push_back(std::move(signal));
  };
  // The desktop session's media heartbeat, as a running session gives it
  // while the computer is used privately.
  tasks.push_back(spawn(loop, "road media", [&loop, &lockedUse]() -> Task<void> {
    for (;;) {
      co_await sleepFor(loop, Seconds(1));
      LockedUseController& controller = lockedUse.controller();
      if (controller.published().lifecycle.phase() == LockedUsePhase::privateSession && controller.guardSession()) {
        controller.guardSession()->noteMediaAlive();
      }
    }
  }));
  service.start();
  if (!loop.runUntil([&] { return service.transport()->ready(); }, Seconds(60))) {
    std::cerr << "the relay never took the host\n";
    return 1;
  }
  emit({{"event", "ready"},
        {"hostID", service.registrationDeviceID()},
        {"hostKey", base64Encode(service.transport()->credentials().device.publicKey)},
        {"reason", lockedUse.controller().published().reason}});

  // Commands come on standard input; each runs on the loop.
  std::thread commands([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      const Json command = parseJson(line);
      const std::string op = command.value("op", "");
      if (op == "quit") break;
      loop.post([&, op, command] {
        LockedUseController& controller = lockedUse.controller();
        if (op == "enable") {
          tasks.push_back(spawn(loop, "road enable", [&controller]() -> Task<void> {
            Task<void> enabling = controller.setEnabled(true);
            co_await std::move(enabling);
            emitDone("enable", controller);
          }));
        } else if (op == "approve") {
          tasks.push_back(spawn(loop, "road approve",
                                [&controller, id = command.value("device", "")]() -> Task<void> {
                                  Task<void> approving = controller.approve(id, true);
                                  co_await std::move(approving);
                                  emitDone("approve", controller);
                                }));
        } else if (op == "lock") {
          // The user locks the screen with the configured locker; done once
          // its command returned with the screen locked. A locker that could
          // not grab the keyboard yet (the last one just ended) is started
          // again, as the user would.
          tasks.push_back(spawn(loop, "road lock screen", [&loop, &system, &controller]() -> Task<void> {
            for (int i = 0; i < 100; ++i) {
              if (!system.lockerStarting()) {
                if (system.screenState() == DesktopLockState::locked) break;
                system.lockScreen();
              }
              co_await sleepFor(loop, Seconds(0.1));
            }
            emitDone("lock", controller);
          }));
        } else if (op == "restore") {
          tasks.push_back(spawn(loop, "road restore", [&controller]() -> Task<void> {
            Task<void> restoring = controller.restoreRemoteUnlock();
            co_await std::move(restoring);
            emitDone("restore", controller);
          }));
        }
      });
    }
    loop.stop();
  });
  loop.run();
  commands.join();
  for (const auto& task : tasks) task.cancel();
  loop.runUntilIdle();
  return 0;
}
