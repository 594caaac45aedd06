#include <benchmark/benchmark.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>

#include "host/input/input_injector.h"
#include "platform/display/randr_display_server.h"
#include "platform/input/xtest_event_sink.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/xvfb_display.h"

// Input injection on a private Xvfb: packets through InputInjector::deliver
// into the XTest sink, beside the bare XTest requests for the same events,
// in one run and against one server.
namespace {

constexpr int kSyncEvery = 256;

struct Server {
  Server() {
    if (!hx::test::XvfbDisplay::available()) return;
    xvfb = std::make_unique<hx::test::XvfbDisplay>();
    int screen = 0;
    raw = xcb_connect(xvfb->name().c_str(), &screen);
    root = xcb_setup_roots_iterator(xcb_get_setup(raw)).data->root;
  }
  ~Server() {
    if (raw) xcb_disconnect(raw);
  }
  void syncRaw() const { std::free(xcb_get_input_focus_reply(raw, xcb_get_input_focus(raw), nullptr)); }

  std::unique_ptr<hx::test::XvfbDisplay> xvfb;
  xcb_connection_t* raw = nullptr;
  xcb_window_t root = 0;
};

Server& server() {
  static Server s;
  return s;
}

struct Injection {
  Injection() {
    sink = hx::input::XTestEventSink::open(server().xvfb->name());
    displays = hx::display::RandrDisplayServer::open(server().xvfb->name());
    injector = hx::InputInjector::create(loop, sink, displays, {.sessionID = session, .displayID = displays->displays().at(0).id});
  }
  void deliver(hx::InputEvent event) {
    hx::InputPacket p;
    p.sessionID = session;
    p.sequence = ++sequence;
    p.event = std::move(event);
    injector->deliver(p);
  }
  hx::ManualEventLoop loop;
  hx::Uuid session = hx::Uuid::random();
  std::uint64_t sequence = 0;
  std::shared_ptr<hx::input::XTestEventSink> sink;
  std::shared_ptr<hx::display::RandrDisplayServer> displays;
  std::shared_ptr<hx::InputInjector> injector;
};

void BM_DeliverPointerMovesIntoXTest(benchmark::State& state) {
  if (!server().xvfb) return state.SkipWithError("Xvfb is not installed");
  Injection injection;
  std::int64_t i = 0;
  for (auto _ : state) {
    const double x = static_cast<double>(i % 1000) / 1000;
    injection.deliver(hx::InputEvent::Move{{x, 1 - x}});
    if (++i % kSyncEvery == 0) injection.sink->sync();
  }
  injection.sink->sync();
  state.SetItemsProcessed(i);
}
BENCHMARK(BM_DeliverPointerMovesIntoXTest)->UseRealTime();

void BM_RawXTestPointerMoves(benchmark::State& state) {
  if (!server().xvfb) return state.SkipWithError("Xvfb is not installed");
  const Server& s = server();
  std::int64_t i = 0;
  for (auto _ : state) {
    const auto x = static_cast<std::int16_t>(i % 1000 * 1919 / 1000);
    xcb_test_fake_input(s.raw, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, s.root, x, static_cast<std::int16_t>(1079 - x / 2), 0);
    xcb_flush(s.raw);
    if (++i % kSyncEvery == 0) s.syncRaw();
  }
  s.syncRaw();
  state.SetItemsProcessed(i);
}
BENCHMARK(BM_RawXTestPointerMoves)->UseRealTime();

// One packet is a key press or release of "a".
void BM_DeliverKeysIntoXTest(benchmark::State& state) {
  if (!server().xvfb) return state.SkipWithError("Xvfb is not installed");
  Injection injection;
  std::int64_t i = 0;
  for (auto _ : state) {
    injection.deliver(hx::InputEvent::Key{4, i % 2 == 0, {}, false});
    if (++i % kSyncEvery == 0) injection.sink->sync();
  }
  injection.sink->sync();
  state.SetItemsProcessed(i);
}
BENCHMARK(BM_DeliverKeysIntoXTest)->UseRealTime();

void BM_RawXTestKeys(benchmark::State& state) {
  if (!server().xvfb) return state.SkipWithError("Xvfb is not installed");
  const Server& s = server();
  constexpr std::uint8_t kKeycodeA = 38;
  std::int64_t i = 0;
  for (auto _ : state) {
    xcb_test_fake_input(s.raw, i % 2 == 0 ? XCB_KEY_PRESS : XCB_KEY_RELEASE, kKeycodeA, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(s.raw);
    if (++i % kSyncEvery == 0) s.syncRaw();
  }
  s.syncRaw();
  state.SetItemsProcessed(i);
}
BENCHMARK(BM_RawXTestKeys)->UseRealTime();

}  // namespace
