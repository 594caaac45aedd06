#include "tests/support/fake_display_server.h"

#include <algorithm>

namespace hx::test {

FakeDisplayServer::FakeDisplayServer() {
  state.minWidth = 320;
  state.minHeight = 200;
  state.maxWidth = 16384;
  state.maxHeight = 16384;
  state.width = 320;
  state.height = 200;
}

void FakeDisplayServer::fail(const std::string& request) const {
  if (const auto found = failing.find(request); found != failing.end()) {
    throw display::DisplayServerError(request, found->second);
  }
}

display::CrtcState& FakeDisplayServer::crtc(std::uint32_t id) {
  for (auto& c : state.crtcs) {
    if (c.id == id) return c;
  }
  throw display::DisplayServerError("setCrtc", "RRBadCrtc");
}

std::uint32_t FakeDisplayServer::addPhysical(const std::string& name, std::int32_t x, std::int32_t y,
                                             std::uint32_t width, std::uint32_t height) {
  display::DisplayMode mode = display::DisplayMode::withRefresh(width, height, 60);
  mode.id = nextId_++;
  state.modes.push_back(mode);
  const std::uint32_t output = nextId_++;
  const std::uint32_t crtcId = nextId_++;
  state.outputs.push_back({output, name, true, crtcId, {mode.id}});
  for (auto& c : state.crtcs) c.possibleOutputs.push_back(output);
  display::CrtcState c{crtcId, x, y, width, height, mode.id, 1, {output}, {}};
  for (const auto& o : state.outputs) c.possibleOutputs.push_back(o.id);
  state.crtcs.push_back(c);
  state.width = std::max<std::uint32_t>(state.width, static_cast<std::uint32_t>(x + std::int32_t(width)));
  state.height = std::max<std::uint32_t>(state.height, static_cast<std::uint32_t>(y + std::int32_t(height)));
  return output;
}

void FakeDisplayServer::mirror(std::uint32_t output, std::uint32_t of) {
  for (auto& o : state.outputs) {
    if (o.id != of) continue;
    display::CrtcState& shared = crtc(o.crtc);
    for (auto& c : state.crtcs) std::erase(c.outputs, output);
    for (auto& c : state.crtcs) {
      if (c.outputs.empty()) c.mode = 0, c.width = 0, c.height = 0;
    }
    shared.outputs.push_back(output);
    for (auto& m : state.outputs) {
      if (m.id == output) {
        m.crtc = shared.id;
        m.modes.push_back(shared.mode);
      }
    }
  }
}

std::vector<display::DisplayInfo> FakeDisplayServer::displays() {
  fail("layout");
  std::vector<display::DisplayInfo> out;
  for (const auto& c : state.crtcs) {
    if (c.mode == 0) continue;
    for (const auto& o : state.outputs) {
      if (o.id == c.outputs.front()) {
        out.push_back({monitorId(o.name), o.name, {c.x, c.y, c.width, c.height}, 0, 0, false});
      }
    }
  }
  for (const auto& m : monitors) {
    out.push_back({monitorId(m.name), m.name, m.bounds, m.widthMillimeters, m.heightMillimeters, false});
  }
  return out;
}

display::ScreenLayout FakeDisplayServer::layout() {
  fail("layout");
  return state;
}

std::uint32_t FakeDisplayServer::createMode(const display::DisplayMode& mode) {
  fail("createMode");
  display::DisplayMode m = mode;
  m.id = nextId_++;
  state.modes.push_back(m);
  return m.id;
}

void FakeDisplayServer::addOutputMode(std::uint32_t output, std::uint32_t mode) {
  for (auto& o : state.outputs) {
    if (o.id == output) o.modes.push_back(mode);
  }
}

void FakeDisplayServer::setCrtc(std::uint32_t id, std::int32_t x, std::int32_t y, std::uint32_t mode,
                                std::uint16_t rotation, const std::vector<std::uint32_t>& outputs) {
  fail("setCrtc");
  if (refusedCrtcs.contains(id)) throw display::DisplayServerError("setCrtc", "BadMatch");
  display::CrtcState& c = crtc(id);
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (mode != 0) {
    const auto found = std::find_if(state.modes.begin(), state.modes.end(), [&](const auto& m) { return m.id == mode; });
    if (found == state.modes.end()) throw display::DisplayServerError("setCrtc", "RRBadMode");
    width = found->width;
    height = found->height;
    if (rotation & 0xa) std::swap(width, height);
    if (x < 0 || y < 0 || x + std::int64_t(width) > state.width || y + std::int64_t(height) > state.height) {
      throw display::DisplayServerError("setCrtc", "BadValue");
    }
    for (std::uint32_t o : outputs) {
      const auto output = std::find_if(state.outputs.begin(), state.outputs.end(), [&](const auto& out) { return out.id == o; });
      if (output == state.outputs.end()) throw display::DisplayServerError("setCrtc", "RRBadOutput");
      if (std::find(output->modes.begin(), output->modes.end(), mode) == output->modes.end()) {
        throw display::DisplayServerError("setCrtc", "BadMatch");
      }
    }
  }
  for (std::uint32_t o : c.outputs) {
    for (auto& out : state.outputs) {
      if (out.id == o) out.crtc = 0;
    }
  }
  c.x = mode ? x : 0;
  c.y = mode ? y : 0;
  c.mode = mode;
  c.width = width;
  c.height = height;
  c.rotation = rotation;
  c.outputs = mode ? outputs : std::vector<std::uint32_t>{};
  for (std::uint32_t o : c.outputs) {
    for (auto& out : state.outputs) {
      if (out.id == o) out.crtc = id;
    }
  }
}

void FakeDisplayServer::setScreenSize(std::uint32_t width, std::uint32_t height) {
  fail("setScreenSize");
  if (width < state.minWidth || height < state.minHeight || width > state.maxWidth || height > state.maxHeight) {
    throw display::DisplayServerError("setScreenSize", "BadValue");
  }
  for (const auto& c : state.crtcs) {
    if (c.mode != 0 && (c.x + std::int64_t(c.width) > width || c.y + std::int64_t(c.height) > height)) {
      throw display::DisplayServerError("setScreenSize", "BadMatch");
    }
  }
  state.width = width;
  state.height = height;
}

void FakeDisplayServer::setMonitor(const display::VirtualMonitor& monitor) {
  fail("setMonitor");
  std::erase_if(monitors, [&](const auto& m) { return m.name == monitor.name; });
  monitors.push_back(monitor);
}

void FakeDisplayServer::deleteMonitor(const std::string& name) {
  std::erase_if(monitors, [&](const auto& m) { return m.name == name; });
}

std::uint32_t FakeDisplayServer::monitorId(const std::string& name) {
  const auto [it, added] = ids_.try_emplace(name, 0);
  if (added) it->second = nextId_++;
  return it->second;
}

std::vector<std::uint8_t> FakeDisplayServer::edid(std::uint32_t output) {
  fail("edid");
  const auto found = edids.find(output);
  return found == edids.end() ? std::vector<std::uint8_t>{} : found->second;
}

void FakeDisplayServer::beginChanges() {
  fail("beginChanges");
  ++openChanges;
}

void FakeDisplayServer::endChanges() { --openChanges; }

}  // namespace hx::test
