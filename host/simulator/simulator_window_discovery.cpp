#include "host/simulator/simulator_window_discovery.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <utility>

#include "core/codec/json_codec.h"
#include "core/codec/lenient_reader.h"

namespace hx {

namespace {

constexpr int kScreenSearchLevels = 8;
constexpr std::size_t kScreenSearchChildren = 24;
constexpr std::size_t kScreenSearchCarried = 16;
constexpr double kScreenMinimumSide = 80;
constexpr double kScreenAspectTolerance = 0.004;
constexpr std::array<std::string_view, 5> kScreenRoles = {"AXGroup", "AXUnknown", "AXImage",
                                                          "AXSplitGroup", "AXScrollArea"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kDeviceOrientations = {{
    {"rot0", "portrait"},
    {"rot90", "landscapeRight"},
    {"rot180", "portraitUpsideDown"},
    {"rot270", "landscapeLeft"},
}};

bool isLandscapeOrientation(std::string_view orientation) {
  return orientation == "landscapeLeft" || orientation == "landscapeRight";
}

bool inside(const WindowRect& r, const WindowRect& bounds) {
  return r.x >= bounds.x - 1 && r.y >= bounds.y - 1 && r.maxX() <= bounds.maxX() + 1 &&
         r.maxY() <= bounds.maxY() + 1;
}

// The orientation devicectl gives for the first primary display, in the
// names of this side; nothing when it gives none of the four.
std::optional<std::string> primaryDisplayOrientation(const Json& info) {
  const Json* result = LenientReader(info).object({"result"});
  const Json* displays = result ? LenientReader(*result).array({"displays"}) : nullptr;
  if (!displays) return std::nullopt;
  const auto primary = std::find_if(displays->begin(), displays->end(), [](const Json& display) {
    return LenientReader(display).boolean({"primary"}) == true;
  });
  if (primary == displays->end()) return std::nullopt;
  const std::string* current = LenientReader(*primary).string({"currentOrientation"});
  if (!current) return std::nullopt;
  for (const auto& [name, orientation] : kDeviceOrientations)
    if (*current == name) return std::string(orientation);
  return std::nullopt;
}

}  // namespace

struct SimulatorWindowDiscovery::Candidate {
  WindowInfo entry;
  std::string name;
  BootedDevice device;
};

// A lookup waiting for the one in progress.
struct SimulatorWindowDiscovery::Waiter {
  Completion<> turn;
  bool abandoned = false;
};

SimulatorWindowDiscovery::SimulatorWindowDiscovery(EventLoop& loop, Sources sources)
    : loop_(loop), sources_(sources) {}

bool SimulatorWindowDiscovery::titleMatches(std::string_view title, std::string_view name) {
  if (title == name) return true;
  if (!title.starts_with(name)) return false;
  const std::string_view rest = title.substr(name.size());
  return std::any_of(std::begin(kTitleSeparators), std::end(kTitleSeparators),
                     [&](const char* separator) { return rest.starts_with(separator); });
}

Task<void> SimulatorWindowDiscovery::enter() {
  if (!busy_) {
    busy_ = true;
    co_return;
  }
  auto waiter = std::make_shared<Waiter>();
  waiters_.push_back(waiter);
  try {
    co_await waiter->turn;  // the one before hands its turn over
  } catch (const Cancelled&) {
    // A turn handed over just before the cancellation goes on to the next.
    if (waiter->turn.settled()) {
      leave();
    } else {
      waiter->abandoned = true;
    }
    throw;
  }
}

void SimulatorWindowDiscovery::leave() {
  while (!waiters_.empty()) {
    const auto next = waiters_.front();
    waiters_.pop_front();
    if (next->abandoned) continue;
    next->turn.resolve();
    return;
  }
  busy_ = false;
}

Task<std::optional<SimulatorWindow>> SimulatorWindowDiscovery::lookup(
    std::optional<std::string> preferredModel, std::optional<SimulatorWindow> current) {
  co_await enter();
  struct Turn {
    SimulatorWindowDiscovery* self;
    ~Turn() { self->leave(); }
  } turn{this};

  const auto list = sources_.windows.onScreenWindows();
  if (!list) co_return std::nullopt;
  std::vector<WindowInfo> kept;
  std::set<std::int32_t> owners;
  for (const auto& entry : *list) {
    const bool simulator = std::any_of(std::begin(kOwnerIdentifiers), std::end(kOwnerIdentifiers),
                                       [&](const char* id) { return entry.ownerIdentifier == id; });
    if (entry.layer != WindowInfo::kNormalLayer || !simulator) continue;
    kept.push_back(entry);
    owners.insert(entry.ownerPid);
  }
  // An owner that no longer has simulator windows is checked again when it
  // comes back: its process ID may by then be another program's.
  std::erase_if(verifiedOwners_, [&](std::int32_t pid) { return !owners.contains(pid); });
  if (kept.empty()) co_return std::nullopt;

  const MonotonicTime now = loop_.now();
  if (!current || !catalogTime_ || now - *catalogTime_ >= kCatalogRefresh) {
    catalogTime_ = now;
    developerDirectory_ = co_await sources_.tools.developerDirectory();
    devices_.clear();
    // Not a conditional expression around co_await: GCC 12 frees its result
    // too early there.
    if (!developerDirectory_.empty()) devices_ = co_await bootedDevices(developerDirectory_);
  }

  // Longest first: "iPhone 15 Pro Max" must not be taken for "iPhone 15".
  std::vector<std::string> names;
  for (const auto& [name, device] : devices_) names.push_back(name);
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

  std::vector<Candidate> candidates;
  for (const auto& entry : kept) {
    if (!entry.name) continue;
    const auto matched = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
      return titleMatches(*entry.name, name);
    });
    if (matched == names.end()) continue;
    const BootedDevice& device = devices_.at(*matched);
    if (current && (entry.number != current->id || device.id != current->deviceID)) continue;
    candidates.push_back({entry, *matched, device});
  }

  // The preferred model first, then its family, then the rest.
  const std::string family =
      preferredModel && preferredModel->starts_with("iPad") ? "iPad" : "iPhone";
  const auto rank = [&](const Candidate& c) {
    if (preferredModel && c.device.model == *preferredModel) return 0;
    return c.device.model.starts_with(family) ? 1 : 2;
  };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const Candidate& a, const Candidate& b) { return rank(a) < rank(b); });

  for (const auto& candidate : candidates) {
    if (auto window = co_await tryCandidate(candidate)) co_return window;
  }
  co_return std::nullopt;
}

Task<std::optional<SimulatorWindow>> SimulatorWindowDiscovery::tryCandidate(
    const Candidate& candidate) {
  const std::int32_t owner = candidate.entry.ownerPid;
  if (!verifiedOwners_.contains(owner)) {
    if (!sources_.system.ownerMeetsRequirement(owner)) co_return std::nullopt;
    verifiedOwners_.insert(owner);
  }
  if (!candidate.entry.bounds) co_return std::nullopt;
  const WindowRect bounds = *candidate.entry.bounds;

  // Named: GCC 12 does not keep a range-for's temporary alive across a
  // suspension in its body.
  const auto axWindows = sources_.accessibility.applicationWindows(owner, kAccessibilityTimeout);
  for (const auto& window : axWindows) {
    if (window->frame() != bounds) continue;
    const auto title = window->title();
    if (!title || !titleMatches(*title, candidate.name)) continue;
    const auto screen = findSimulatorScreen(*window, bounds, candidate.device.aspect);
    if (!screen) continue;
    const bool landscape = screen->width > screen->height;
    const std::string turned = co_await orientation(candidate.device, landscape);
    // A screen that disagrees with the device's orientation is not its screen.
    if (isLandscapeOrientation(turned) != landscape) continue;
    co_return SimulatorWindow{candidate.entry.number, owner, bounds, *screen, candidate.device.id,
                              developerDirectory_,    turned};
  }
  co_return std::nullopt;
}

Task<std::string> SimulatorWindowDiscovery::orientation(const BootedDevice& device,
                                                        bool landscape) {
  const MonotonicTime now = loop_.now();
  if (lastPose_ && lastPose_->device == device.id && lastPose_->landscape == landscape &&
      now - lastPose_->observed < kPoseReuse) {
    co_return lastPose_->orientation;
  }
  // Named, not braced in the call: GCC 12 cannot keep an initializer list's
  // array across a suspension.
  std::vector<std::string> arguments = {
      "device", "info", "displays", "--device", device.id.toString(), "--timeout", "5", "-j", "-"};
  const auto info =
      co_await sources_.tools.runJSON("devicectl", std::move(arguments), developerDirectory_);
  const auto fallback = sources_.system.windowOrientation(device.id);

  const auto turned = info ? primaryDisplayOrientation(*info) : std::nullopt;
  std::string chosen = turned.value_or(fallback.value_or("portrait"));
  if (!chosen.empty())
    chosen[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(chosen[0])));
  lastPose_ = DisplayPose{device.id, landscape, chosen, loop_.now()};
  co_return chosen;
}

Task<std::map<std::string, SimulatorWindowDiscovery::BootedDevice>>
SimulatorWindowDiscovery::bootedDevices(std::string developerDirectory) {
  std::vector<std::string> arguments = {"list", "-j"};
  const auto list =
      co_await sources_.tools.runJSON("simctl", std::move(arguments), developerDirectory);
  if (!list) co_return std::map<std::string, BootedDevice>{};
  co_return bootedDevicesIn(*list, sources_.system);
}

std::map<std::string, SimulatorWindowDiscovery::BootedDevice>
SimulatorWindowDiscovery::bootedDevicesIn(const Json& list, SimulatorSystem& system) {
  std::map<std::string, BootedDevice> catalog;
  const auto types = list.find("devicetypes");
  const auto runtimes = list.find("devices");
  if (types == list.end() || !isArrayOfObjects(*types) || runtimes == list.end() ||
      !runtimes->is_object())
    return catalog;
  if (!std::all_of(runtimes->begin(), runtimes->end(),
                   [](const Json& devices) { return isArrayOfObjects(devices); }))
    return catalog;

  std::set<std::string> duplicated;
  for (const auto& devices : *runtimes) {
    for (const auto& device : devices) {
      const LenientReader fields(device);
      const std::string* state = fields.string({"state"});
      const std::string* typeIdentifier = fields.string({"deviceTypeIdentifier"});
      const std::string* name = fields.string({"name"});
      const std::string* udid = fields.string({"udid"});
      if (!state || *state != "Booted" || !typeIdentifier || !name || !udid) continue;
      const auto id = Uuid::parse(*udid);
      if (!id) continue;

      const auto type = std::find_if(types->begin(), types->end(), [&](const Json& entry) {
        const std::string* identifier = LenientReader(entry).string({"identifier"});
        return identifier && *identifier == *typeIdentifier;
      });
      if (type == types->end()) continue;
      const std::string* model = LenientReader(*type).string({"modelIdentifier"});
      const std::string* bundle = LenientReader(*type).string({"bundlePath"});
      if (!model || !(model->starts_with("iPhone") || model->starts_with("iPad")) || !bundle)
        continue;
      const auto screen =
          system.screenDimensions(*bundle + "/Contents/Resources/capabilities.plist");
      if (!screen || !(0 < screen->width && screen->width < screen->height)) continue;

      if (catalog.contains(*name)) duplicated.insert(*name);
      catalog[*name] = BootedDevice{*id, screen->width / screen->height, *model};
    }
  }
  // Two booted devices of one name cannot be told apart by a window title.
  for (const auto& name : duplicated) catalog.erase(name);
  return catalog;
}

std::optional<WindowRect> findSimulatorScreen(AccessibilityElement& window,
                                              const WindowRect& bounds, double aspect) {
  std::vector<std::shared_ptr<AccessibilityElement>> level;
  std::vector<AccessibilityElement*> current = {&window};
  for (int depth = 0; depth < kScreenSearchLevels && !current.empty(); ++depth) {
    std::vector<WindowRect> candidates;
    std::vector<std::shared_ptr<AccessibilityElement>> next;
    for (AccessibilityElement* element : current) {
      auto children = element->children();
      if (children.size() > kScreenSearchChildren) children.resize(kScreenSearchChildren);
      for (auto& child : children) {
        const auto r = child->frame();
        if (!r || r->width < kScreenMinimumSide || r->height < kScreenMinimumSide ||
            !inside(*r, bounds))
          continue;
        const auto role = child->role();
        if (!role ||
            std::find(kScreenRoles.begin(), kScreenRoles.end(), *role) == kScreenRoles.end())
          continue;
        const double shape = std::min(r->width, r->height) / std::max(r->width, r->height);
        if (*r != bounds && std::abs(shape / aspect - 1) < kScreenAspectTolerance) {
          candidates.push_back(*r);
        } else {
          next.push_back(std::move(child));
        }
      }
    }
    if (!candidates.empty()) {
      // The largest; the earliest of equal ones.
      return *std::max_element(candidates.begin(), candidates.end(),
                               [](const WindowRect& a, const WindowRect& b) {
                                 return a.width * a.height < b.width * b.height;
                               });
    }
    if (next.size() > kScreenSearchCarried) next.resize(kScreenSearchCarried);
    level = std::move(next);
    current.clear();
    for (const auto& element : level) current.push_back(element.get());
  }
  return std::nullopt;
}

}  // namespace hx
