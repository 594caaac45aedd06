#include "platform/remotedesktop/mutter_display_server.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/remotedesktop/bus_thread.h"
#include "platform/remotedesktop/mutter_calls.h"
#include "platform/remotedesktop/pipewire_frames.h"
#include "platform/runtime/log.h"

namespace hx::display {

namespace {

using namespace remotedesktop_detail;

const Logger virtualDisplayLog("display");

// How long the compositor may take to add or remove a virtual monitor.
constexpr std::chrono::seconds kChangeLimit{10};
constexpr std::chrono::milliseconds kChangeStep{20};

// The stream's PipeWire node, once the compositor tells it.
struct NodeWait {
  std::promise<std::uint32_t> node;
  bool told = false;
};

// One virtual monitor: the screen-cast session whose stream keeps it, and the
// consumer that keeps the stream.
struct VirtualMonitorCast {
  // Outlives the bus thread, whose signal handler fills it.
  std::unique_ptr<NodeWait> wait = std::make_unique<NodeWait>();
  std::unique_ptr<BusThread> bus;
  std::unique_ptr<PipeWireFrames> frames;
  std::string connector;
  DisplayRect bounds;
};

class MutterDisplayServer final : public DisplayServer {
 public:
  MutterDisplayServer() : bus_("displays") {}

  ~MutterDisplayServer() override {
    for (auto& [name, cast] : casts_) forgetConnector(cast.connector);
  }

  std::vector<DisplayInfo> displays() override { return displayInfos(monitors()); }

  bool supportsMonitors() override { return true; }
  bool canSwitchOutputs() override { return false; }

  ScreenLayout layout() override {
    ScreenLayout layout;
    for (const auto& monitor : monitors()) {
      layout.width = std::max<std::uint32_t>(layout.width, std::uint32_t(monitor.bounds.right()));
      layout.height = std::max<std::uint32_t>(layout.height, std::uint32_t(monitor.bounds.bottom()));
    }
    layout.maxWidth = 16384;
    layout.maxHeight = 16384;
    return layout;
  }

  std::uint32_t createMode(const DisplayMode&) override { throw refused("CreateMode"); }
  void addOutputMode(std::uint32_t, std::uint32_t) override { throw refused("AddOutputMode"); }
  void setCrtc(std::uint32_t, std::int32_t, std::int32_t, std::uint32_t, std::uint16_t,
               const std::vector<std::uint32_t>&) override {
    throw refused("SetCrtcConfig");
  }
  // The compositor sizes its own desktop.
  void setScreenSize(std::uint32_t, std::uint32_t) override {}

  void setMonitor(const VirtualMonitor& monitor) override {
    std::lock_guard lock(mutex_);
    const auto found = casts_.find(monitor.name);
    if (found != casts_.end() && found->second.bounds.width == monitor.bounds.width &&
        found->second.bounds.height == monitor.bounds.height) {
      return;
    }
    if (found != casts_.end()) remove(monitor.name);
    casts_.emplace(monitor.name, add(monitor));
  }

  void deleteMonitor(const std::string& name) override {
    std::lock_guard lock(mutex_);
    remove(name);
  }

  std::uint32_t monitorId(const std::string& name) override { return displayIDOfName(name); }
  std::vector<std::uint8_t> edid(std::uint32_t) override { return {}; }
  void beginChanges() override {}
  void endChanges() override {}

 private:
  static DisplayServerError refused(const std::string& request) {
    return DisplayServerError(request, "BadMatch");
  }

  std::vector<Monitor> monitors() {
    try {
      return bus_.run([](sd_bus* bus) { return currentMonitors(bus); });
    } catch (const std::exception& e) {
      throw DisplayServerError("GetCurrentState", e.what());
    }
  }

  std::vector<std::string> connectors() {
    std::vector<std::string> names;
    for (const auto& monitor : monitors()) names.push_back(monitor.connector);
    return names;
  }

  // Starts the cast and waits until its monitor shows among the displays.
  VirtualMonitorCast add(const VirtualMonitor& monitor) {
    const std::vector<std::string> before = connectors();
    VirtualMonitorCast cast;
    cast.bounds = monitor.bounds;
    try {
      cast.bus = std::make_unique<BusThread>("virtual display");
      std::future<std::uint32_t> added = cast.wait->node.get_future();
      NodeWait* waiting = cast.wait.get();
      cast.bus->run([waiting](sd_bus* bus) {
        const std::string session = createScreenCastSession(bus, std::nullopt);
        const std::string stream = recordVirtual(bus, session, CursorMode::embedded);
        check(sd_bus_match_signal(
                  bus, nullptr, kScreenCastName, stream.c_str(), kScreenCastStream, "PipeWireStreamAdded",
                  [](sd_bus_message* m, void* data, sd_bus_error*) -> int {
                    auto* wait = static_cast<NodeWait*>(data);
                    std::uint32_t id = 0;
                    if (wait->told || sd_bus_message_read(m, "u", &id) < 0) return 0;
                    wait->told = true;
                    wait->node.set_value(id);
                    return 0;
                  },
                  waiting),
              nullptr, "Watching the virtual display's stream");
        callSession(bus, kScreenCastName, session, kScreenCastSession, "Start");
      });
      if (added.wait_for(kChangeLimit) != std::future_status::ready) {
        throw DisplayServerError("RecordVirtual", "the desktop gave no stream");
      }
      cast.frames = PipeWireFrames::connect(added.get(), {},
                                            std::pair<int, int>(int(monitor.bounds.width), int(monitor.bounds.height)));
    } catch (const DisplayServerError&) {
      throw;
    } catch (const std::exception& e) {
      throw DisplayServerError("RecordVirtual", e.what());
    }
    for (auto waited = std::chrono::milliseconds(0); waited < kChangeLimit; waited += kChangeStep) {
      for (const auto& connector : connectors()) {
        if (std::find(before.begin(), before.end(), connector) == before.end()) {
          cast.connector = connector;
          nameConnector(connector, monitor.name);
          virtualDisplayLog.info("virtual display " + monitor.name + " is " + connector);
          return cast;
        }
      }
      std::this_thread::sleep_for(kChangeStep);
    }
    throw DisplayServerError("RecordVirtual", "no monitor appeared");
  }

  // Ends the cast and waits until its monitor has gone.
  void remove(const std::string& name) {
    const auto found = casts_.find(name);
    if (found == casts_.end()) return;
    const std::string connector = found->second.connector;
    found->second.frames.reset();
    found->second.bus.reset();
    casts_.erase(found);
    forgetConnector(connector);
    for (auto waited = std::chrono::milliseconds(0); waited < kChangeLimit; waited += kChangeStep) {
      const auto now = connectors();
      if (std::find(now.begin(), now.end(), connector) == now.end()) return;
      std::this_thread::sleep_for(kChangeStep);
    }
    virtualDisplayLog.warning("virtual display " + name + " (" + connector + ") is still listed after its stream ended");
  }

  BusThread bus_;
  std::mutex mutex_;
  std::map<std::string, VirtualMonitorCast> casts_;
};

}  // namespace

std::shared_ptr<DisplayServer> makeMutterDisplayServer() { return std::make_shared<MutterDisplayServer>(); }

}  // namespace hx::display
