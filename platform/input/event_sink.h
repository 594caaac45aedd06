#pragma once

#include "platform/input/injected_event.h"

namespace hx::input {

// Where injected input goes: the desktop's input system, or a recording fake
// in tests. Calls come from one thread at a time (the injector serialises
// them); posting never throws: an event the desktop cannot take is dropped.
class EventSink {
 public:
  virtual ~EventSink() = default;

  virtual void post(const InjectedEvent& event) = 0;
  // Where the pointer is now, in desktop pixels; (0, 0) when unknown.
  virtual DesktopPoint pointerLocation() = 0;
};

}  // namespace hx::input
