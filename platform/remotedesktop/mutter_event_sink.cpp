#include "platform/remotedesktop/mutter_event_sink.h"

#include <systemd/sd-bus.h>

#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "platform/input/xtest_event_sink.h"
#include "platform/remotedesktop/bus_thread.h"
#include "platform/remotedesktop/mutter_calls.h"

namespace hx::input {

namespace {

using namespace remotedesktop_detail;

// evdev's button codes (linux/input-event-codes.h).
constexpr std::int32_t kButtonLeft = 0x110;
constexpr std::int32_t kButtonRight = 0x111;
constexpr std::int32_t kButtonMiddle = 0x112;
// The interface's axis flags: the end of a scroll, and scrolling by finger
// (smooth, in pixels).
constexpr std::uint32_t kAxisFinish = 1u << 0;
constexpr std::uint32_t kAxisSourceFinger = 1u << 2;
// How long a new seat's devices take to reach clients (measured about 200 ms).
constexpr std::chrono::milliseconds kSeatPriming{250};
// Shift_L, used as the spare key that wakes the seat's keyboard.
constexpr std::uint32_t kShiftL = 0xffe1;

struct ModifierKey {
  KeyModifiers flag;
  std::uint32_t keysym;
};
constexpr ModifierKey kModifierKeys[] = {{KeyModifiers::shift, kShiftL},
                                         {KeyModifiers::control, 0xffe3},
                                         {KeyModifiers::option, 0xffe9},
                                         {KeyModifiers::command, 0xffeb}};

std::int32_t buttonCode(MouseButton button) {
  switch (button) {
    case MouseButton::left:
      return kButtonLeft;
    case MouseButton::right:
      return kButtonRight;
    case MouseButton::other:
      return kButtonMiddle;
  }
  return kButtonMiddle;
}

// The key symbol that types `c`: Latin-1 as itself, control characters as
// their keys, everything else in the Unicode block of key symbols.
std::uint32_t keysymOf(char32_t c) {
  if (c == U'\n' || c == U'\r') return 0xff0d;
  if (c == U'\t') return 0xff09;
  if (c == U'\b') return 0xff08;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return std::uint32_t(c);
  return 0x01000000u + std::uint32_t(c);
}

std::u32string codePoints(const std::u16string& text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] <= 0xdfff) {
      out.push_back(char32_t(0x10000 + ((unit - 0xd800) << 10) + (text[i + 1] - 0xdc00)));
      ++i;
    } else if (unit < 0xd800 || unit > 0xdfff) {
      out.push_back(unit);
    }
  }
  return out;
}

}  // namespace

struct MutterEventSink::State {
  std::unique_ptr<BusThread> bus;
  std::string session;
  std::vector<std::pair<Monitor, std::string>> streams;
  std::chrono::steady_clock::time_point primedAt;
  DesktopPoint pointer;
  KeyModifiers held;
  std::set<std::uint32_t> keysDown;
  std::set<std::int32_t> buttonsDown;

  // Queued on the bus thread in order; no reply is awaited, so an event the
  // compositor refuses is dropped.
  template <class... Args>
  void send(const char* method, const char* types, Args... args) {
    bus->post([session = session, method, types, args...](sd_bus* b) {
      sd_bus_call_method_async(b, nullptr, kRemoteDesktopName, session.c_str(), kRemoteDesktopSession, method,
                               nullptr, nullptr, types, args...);
    });
  }

  void key(std::uint32_t keysym, bool down) {
    if (down) {
      keysDown.insert(keysym);
    } else {
      keysDown.erase(keysym);
    }
    send("NotifyKeyboardKeysym", "ub", keysym, int(down));
  }

  void button(std::int32_t code, bool down) {
    if (down) {
      buttonsDown.insert(code);
    } else {
      buttonsDown.erase(code);
    }
    send("NotifyPointerButton", "ib", code, int(down));
  }

  void realise(KeyModifiers flags) {
    for (const auto& m : kModifierKeys) {
      const bool want = flags.contains(m.flag);
      if (want == held.contains(m.flag)) continue;
      key(m.keysym, want);
      if (want) {
        held.insert(m.flag);
      } else {
        held.remove(m.flag);
      }
    }
  }

  void move(DesktopPoint at) {
    if (streams.empty()) return;
    // The monitor holding the point, else the one nearest to it.
    const std::pair<Monitor, std::string>* best = nullptr;
    double bestDistance = 0;
    for (const auto& entry : streams) {
      const auto& b = entry.first.bounds;
      const double dx = std::max({double(b.x) - at.x, 0.0, at.x - double(b.right() - 1)});
      const double dy = std::max({double(b.y) - at.y, 0.0, at.y - double(b.bottom() - 1)});
      const double distance = dx * dx + dy * dy;
      if (best == nullptr || distance < bestDistance) {
        best = &entry;
        bestDistance = distance;
      }
    }
    const auto& b = best->first.bounds;
    const double x = std::clamp(at.x - b.x, 0.0, double(b.width) - 1);
    const double y = std::clamp(at.y - b.y, 0.0, double(b.height) - 1);
    pointer = {b.x + x, b.y + y};
    bus->post([session = session, stream = best->second, x, y](sd_bus* bus) {
      sd_bus_call_method_async(bus, nullptr, kRemoteDesktopName, session.c_str(), kRemoteDesktopSession,
                               "NotifyPointerMotionAbsolute", nullptr, nullptr, "sdd", stream.c_str(), x, y);
    });
  }

  void handle(const PointerMoved& e) {
    realise(e.flags);
    move(e.at);
  }
  void handle(const ButtonChanged& e) {
    realise(e.flags);
    move(e.at);
    button(buttonCode(e.button), e.down);
  }
  void handle(const WheelScrolled& e) {
    realise(e.flags);
    if (e.at) move(*e.at);
    const bool finished = (e.scrollPhase & (4 | 8)) != 0 || e.momentumPhase == 3;
    const std::uint32_t flags = kAxisSourceFinger | (finished ? kAxisFinish : 0u);
    // Wayland scrolls down for positive values; the event's positive y is up.
    send("NotifyPointerAxis", "ddu", -double(e.pixelsX), -double(e.pixelsY), flags);
  }
  void handle(const KeyChanged& e) {
    if (e.flagsChanged) {
      key(e.keysym, e.down);
      for (const auto& m : kModifierKeys) {
        if (m.keysym == e.keysym) {
          if (e.down) {
            held.insert(m.flag);
          } else {
            held.remove(m.flag);
          }
        }
      }
      return;
    }
    realise(e.flags);
    key(e.keysym, e.down);
  }
  void handle(const TextTyped& e) {
    if (!e.down) return;
    realise({});
    for (const char32_t c : codePoints(e.text)) {
      key(keysymOf(c), true);
      key(keysymOf(c), false);
    }
  }
};

std::unique_ptr<MutterEventSink> MutterEventSink::open() {
  auto state = std::make_unique<State>();
  try {
    state->bus = std::make_unique<BusThread>("input");
    State* s = state.get();
    s->bus->run([s](sd_bus* bus) {
      s->session = createRemoteDesktopSession(bus);
      const std::string castSession = createScreenCastSession(bus, remoteDesktopSessionID(bus, s->session));
      for (const auto& monitor : currentMonitors(bus)) {
        s->streams.emplace_back(monitor, recordMonitor(bus, castSession, monitor.connector, CursorMode::hidden));
      }
      callSession(bus, kRemoteDesktopName, s->session, kRemoteDesktopSession, "Start");
    });
  } catch (const std::exception& e) {
    throw InputSinkError(std::string("Couldn't start injecting input on the Wayland desktop: ") + e.what());
  }
  // The first events bring the seat's pointer and keyboard into being.
  State& s = *state;
  if (!s.streams.empty()) {
    const auto& b = s.streams.front().first.bounds;
    s.move({b.x + b.width / 2.0, b.y + b.height / 2.0});
  }
  s.key(kShiftL, true);
  s.key(kShiftL, false);
  s.primedAt = std::chrono::steady_clock::now() + kSeatPriming;
  return std::unique_ptr<MutterEventSink>(new MutterEventSink(std::move(state)));
}

MutterEventSink::MutterEventSink(std::unique_ptr<State> state) : state_(std::move(state)) {}

MutterEventSink::~MutterEventSink() {
  const std::set<std::uint32_t> keys = state_->keysDown;
  for (const std::uint32_t keysym : keys) state_->key(keysym, false);
  const std::set<std::int32_t> buttons = state_->buttonsDown;
  for (const std::int32_t code : buttons) state_->button(code, false);
  try {
    sync();
  } catch (const std::exception&) {
    // The connection is gone: so is the session and what it held down.
  }
}

void MutterEventSink::post(const InjectedEvent& event) {
  std::this_thread::sleep_until(state_->primedAt);
  std::visit([this](const auto& e) { state_->handle(e); }, event);
}

DesktopPoint MutterEventSink::pointerLocation() { return state_->pointer; }

void MutterEventSink::sync() {
  // A call that waits for its answer, after everything queued before it.
  state_->bus->run([](sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus, kRemoteDesktopName, "/org/gnome/Mutter/RemoteDesktop",
                                     "org.freedesktop.DBus.Peer", "Ping", &error, nullptr, "");
    sd_bus_error_free(&error);
    check(r, nullptr, "Waiting for the desktop");
  });
}

}  // namespace hx::input
