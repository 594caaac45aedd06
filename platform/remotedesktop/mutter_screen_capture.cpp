#include "platform/remotedesktop/mutter_screen_capture.h"

#include <systemd/sd-bus.h>

#include <algorithm>

#include "platform/remotedesktop/bus_thread.h"
#include "platform/remotedesktop/mutter_calls.h"
#include "platform/remotedesktop/pipewire_screen_stream.h"

namespace hx::capture {
namespace {

using namespace remotedesktop_detail;

// How long the compositor may take to hand over a started stream's node.
constexpr std::chrono::seconds kStartLimit{10};

PixelRect frameOf(const display::DisplayRect& r) {
  return {double(r.x), double(r.y), double(r.width), double(r.height)};
}

// A screen-cast session of its own recording one monitor; the compositor
// names the stream's node in a signal once the session started.
struct MonitorCast {
  StreamOpening opening;
};

int onStreamAdded(sd_bus_message* m, void* data, sd_bus_error*) {
  std::uint32_t node = 0;
  if (sd_bus_message_read(m, "u", &node) < 0) return 0;
  static_cast<MonitorCast*>(data)->opening.ready(node, -1, std::nullopt);
  return 0;
}

int onCastClosed(sd_bus_message*, void* data, sd_bus_error*) {
  static_cast<MonitorCast*>(data)->opening.ended("The desktop stopped sharing its screen.");
  return 0;
}

StreamOpener monitorOpener(std::string connector, CursorMode cursor) {
  return [connector = std::move(connector), cursor](sd_bus* bus, StreamOpening opening) -> std::shared_ptr<void> {
    auto cast = std::make_shared<MonitorCast>(MonitorCast{std::move(opening)});
    // Kept even when a request fails: the watches made before it point at it.
    try {
      const std::string session = createScreenCastSession(bus, std::nullopt);
      const std::string stream = recordMonitor(bus, session, connector, cursor);
      check(sd_bus_match_signal(bus, nullptr, kScreenCastName, stream.c_str(), kScreenCastStream,
                                "PipeWireStreamAdded", &onStreamAdded, cast.get()),
            nullptr, "Watching the screen stream");
      check(sd_bus_match_signal(bus, nullptr, kScreenCastName, session.c_str(), kScreenCastSession, "Closed",
                                &onCastClosed, cast.get()),
            nullptr, "Watching the screen-cast session");
      callSession(bus, kScreenCastName, session, kScreenCastSession, "Start");
    } catch (...) {
      cast->opening.failed(std::current_exception());
    }
    return cast;
  };
}

class MutterScreenCaptureSource final : public ScreenCaptureSource {
 public:
  MutterScreenCaptureSource() : bus_(std::make_unique<BusThread>("display list")) {}

  std::vector<Display> displays() override {
    std::vector<Display> out;
    for (const auto& monitor : monitors()) {
      out.push_back({displayIDOf(monitor.connector), frameOf(monitor.bounds), monitor.primary});
    }
    if (!out.empty() && std::none_of(out.begin(), out.end(), [](const Display& d) { return d.main; })) {
      out.front().main = true;
    }
    return out;
  }

  std::optional<Window> window(std::uint32_t) override { return std::nullopt; }

  std::optional<PixelRect> displayBounds(std::uint32_t displayID) override {
    for (const auto& monitor : monitors()) {
      if (displayIDOf(monitor.connector) == displayID) return frameOf(monitor.bounds);
    }
    return std::nullopt;
  }

  std::unique_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                            std::weak_ptr<StreamOutput> output, EventLoop& queue) override {
    if (filter.window) throw CaptureError("Sharing one window is not offered on a Wayland desktop.");
    if (!filter.display) throw CaptureError("No display to share was given.");
    std::string connector;
    for (const auto& monitor : monitors()) {
      if (displayIDOf(monitor.connector) == filter.display->displayID) connector = monitor.connector;
    }
    if (connector.empty()) throw CaptureError("The display to share is no longer there.");
    const CursorMode cursor = configuration.showsCursor ? CursorMode::embedded : CursorMode::hidden;
    return makePipeWireScreenStream({"screen stream of " + connector, monitorOpener(connector, cursor), kStartLimit},
                                    configuration, std::move(output), queue);
  }

 private:
  std::vector<Monitor> monitors() {
    try {
      return bus_->run([](sd_bus* bus) { return currentMonitors(bus); });
    } catch (const std::exception& e) {
      throw CaptureError(e.what());
    }
  }

  std::unique_ptr<BusThread> bus_;
};

}  // namespace

std::unique_ptr<ScreenCaptureSource> makeMutterScreenCaptureSource() {
  return std::make_unique<MutterScreenCaptureSource>();
}

}  // namespace hx::capture
