#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "core/base/time.h"
#include "core/codec/uuid.h"
#include "core/protocol/input_ledger.h"
#include "core/protocol/input_packet.h"
#include "host/input/input_simulator_target.h"
#include "platform/display/display_geometry.h"
#include "platform/input/event_sink.h"

namespace hx {

class EventLoop;

// Turns the input packets of one desktop session into desktop input (or into
// touches on a followed simulator window). Packets come on two roads:
// enqueue() from the WebRTC session's thread, merged and drained on the
// delivery loop (a thread of its own, never the model loop); deliver() on the
// model loop, synchronously, with its fault reaching the caller. Every
// operation takes the one recursive state lock, and events are posted while
// it is held.
class InputInjector : public std::enable_shared_from_this<InputInjector> {
 public:
  // Written into every event outside locked use, so the host's own monitors
  // know the input is theirs ("HXINJECT").
  static constexpr std::int64_t syntheticMarker = 0x4858'494E'4A45'4354;
  // The longest backlog replayed; past it the backlog is dropped and every
  // held key and button let go.
  static constexpr std::size_t kPendingLimit = 128;

  struct Options {
    Uuid sessionID;
    // The display (DisplayInfo::id) whose bounds map pointer coordinates.
    std::uint32_t displayID = 0;
    bool requiresFreshInput = false;
    std::int64_t marker = syntheticMarker;
    // The clock that packets' host times are judged by; the real continuous
    // clock when unset.
    std::function<MonotonicTime()> now;
    // Told the clipboard's change count when the remote user presses the copy
    // or cut chord; `changeCount` reads it (0 when unset).
    std::function<void(std::int64_t)> onCopy;
    std::function<std::int64_t()> changeCount;
  };

  // `delivery` runs drain passes and copySelection(): a loop on a thread of
  // its own (tests pass a manual loop and run it themselves).
  static std::shared_ptr<InputInjector> create(EventLoop& delivery, std::shared_ptr<input::EventSink> sink,
                                               std::shared_ptr<display::DisplayGeometry> displays,
                                               Options options);
  ~InputInjector();

  // Queues a packet for the drain pass, merging it into the last waiting
  // one where it can; never throws, never waits for delivery.
  void enqueue(InputPacket packet);
  // Applies one packet now. Throws ConnectionFault: staleSession for another
  // session, or the ledger's fault for an invalid event.
  void deliver(const InputPacket& packet);
  // Drops waiting packets and lets go of every held key and button.
  void releaseAll();
  // Retargets: drops waiting packets and releases held input first.
  void setDisplay(std::uint32_t displayID);
  void setSurface(Uuid surfaceID, std::shared_ptr<SimulatorTarget> simulator);
  // Presses the copy chord on the delivery loop (not on a simulator).
  void copySelection();
  // For good: drops waiting packets, releases held input, ignores the rest.
  void close();

  bool isDigitizerInterrupted() const;
  std::uint64_t pointerSequence() const;
  // Packets the ledger accepted on the ordinary path.
  std::int64_t delivered() const;
  std::size_t pendingCount() const;

 private:
  InputInjector(EventLoop& delivery, std::shared_ptr<input::EventSink> sink,
                std::shared_ptr<display::DisplayGeometry> displays, Options options);

  void drain();
  void deliverLocked(const InputPacket& packet);
  void dropPendingAndRelease();
  void releaseHeld(const InputLedger::Held& held);
  void post(const input::InjectedEvent& event);
  std::optional<display::DisplayRect> displayBounds();
  input::DesktopPoint map(const display::DisplayRect& bounds, NormalizedPoint point) const;

  void applyMove(const InputEvent::Move& move);
  void applyButton(const InputEvent::Button& button);
  void applyScroll(const InputEvent::Scroll& scroll);
  void applyKey(const InputEvent::Key& key);
  void applyText(const InputEvent::Text& text);
  void applySimulator(const InputEvent& event);
  void endSimulatorPress();

  mutable std::recursive_mutex stateLock_;
  EventLoop& delivery_;
  std::shared_ptr<input::EventSink> sink_;
  std::shared_ptr<display::DisplayGeometry> displays_;
  std::deque<InputPacket> pending_;
  bool draining_ = false;
  bool closed_ = false;
  std::int64_t delivered_ = 0;
  Uuid sessionID_;
  std::uint32_t displayID_ = 0;
  InputLedger ledger_;
  bool requiresFreshInput_ = false;
  Options options_;
  KeyModifiers modifiers_;
  std::optional<Uuid> surfaceID_;
  std::shared_ptr<SimulatorTarget> simulator_;
  std::optional<std::pair<NormalizedPoint, std::optional<NormalizedPoint>>> simulatorPress_;
  std::set<std::int64_t> downButtons_;
  double scrollRemainderX_ = 0;
  double scrollRemainderY_ = 0;
  std::int64_t marker_ = 0;
};

}  // namespace hx
