#include "core/protocol/input_event.h"

#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"

namespace hx {
namespace {

using Event = InputEvent;

// Integers are compared as signed values, so a negative one is out of range.
bool inRange(std::int64_t value, std::int64_t low, std::int64_t high) {
  return value >= low && value <= high;
}

bool withinScrollLimit(double delta) {
  return std::isfinite(delta) && std::abs(delta) <= Event::maximumScrollDelta;
}

void check(const Event::SimulatorTouch& t) {
  if (!t.point.isValid() || (t.secondPoint && !t.secondPoint->isValid())) {
    throw ConnectionFault::invalidCoordinate();
  }
}
void check(const Event::Move& m) {
  if (!m.point.isValid()) throw ConnectionFault::invalidCoordinate();
}
void check(const Event::Button& b) {
  if (!inRange(b.index, 0, 2) || !inRange(b.clicks, 1, 3) || !b.point.isValid()) {
    throw ConnectionFault::invalidMessage();
  }
}
void check(const Event::Scroll& s) {
  if (!withinScrollLimit(s.dx) || !withinScrollLimit(s.dy) || !inRange(s.phase, 0, 4) ||
      (s.momentum && !inRange(*s.momentum, 0, 3)) || (s.point && !s.point->isValid())) {
    throw ConnectionFault::invalidMessage();
  }
}
void check(const Event::Key& k) {
  // The keyboard page ends at 0xE7 (right GUI).
  if (k.hid > 0xE7) throw ConnectionFault::invalidMessage();
}
void check(const Event::Text& t) {
  if (t.text.size() > Event::maximumTextBytes) throw ConnectionFault::oversizedMessage();
}
void check(const Event::SimulatorHome&) {}
void check(const Event::ReleaseAll&) {}

Json payload(const Event::SimulatorTouch& t) {
  return JsonObjectWriter().put("_0", t.phase).put("_1", t.point).put("_2", t.secondPoint).take();
}
Json payload(const Event::Move& m) { return JsonObjectWriter().put("_0", m.point).take(); }
Json payload(const Event::Button& b) {
  return JsonObjectWriter()
      .put("index", b.index)
      .put("down", b.down)
      .put("point", b.point)
      .put("clicks", b.clicks)
      .take();
}
Json payload(const Event::Scroll& s) {
  return JsonObjectWriter()
      .put("dx", s.dx)
      .put("dy", s.dy)
      .put("phase", s.phase)
      .put("momentum", s.momentum)
      .put("point", s.point)
      .take();
}
Json payload(const Event::Key& k) {
  return JsonObjectWriter()
      .put("hid", k.hid)
      .put("down", k.down)
      .put("modifiers", k.modifiers)
      .put("isRepeat", k.isRepeat)
      .take();
}
Json payload(const Event::Text& t) { return JsonObjectWriter().put("_0", t.text).take(); }
Json payload(const Event::SimulatorHome&) { return Json::object(); }
Json payload(const Event::ReleaseAll&) { return Json::object(); }

Event::SimulatorTouch read(std::type_identity<Event::SimulatorTouch>, const JsonObjectReader& r) {
  return {.phase = r.required<SimulatorTouchPhase>("_0"),
          .point = r.required<NormalizedPoint>("_1"),
          .secondPoint = r.optional<NormalizedPoint>("_2")};
}
Event::Move read(std::type_identity<Event::Move>, const JsonObjectReader& r) {
  return {r.required<NormalizedPoint>("_0")};
}
Event::Button read(std::type_identity<Event::Button>, const JsonObjectReader& r) {
  return {.index = r.required<std::int64_t>("index"),
          .down = r.required<bool>("down"),
          .point = r.required<NormalizedPoint>("point"),
          .clicks = r.required<std::int64_t>("clicks")};
}
Event::Scroll read(std::type_identity<Event::Scroll>, const JsonObjectReader& r) {
  return {.dx = r.required<double>("dx"),
          .dy = r.required<double>("dy"),
          .phase = r.required<std::int64_t>("phase"),
          .momentum = r.optional<std::int64_t>("momentum"),
          .point = r.optional<NormalizedPoint>("point")};
}
Event::Key read(std::type_identity<Event::Key>, const JsonObjectReader& r) {
  return {.hid = r.required<std::uint16_t>("hid"),
          .down = r.required<bool>("down"),
          .modifiers = r.required<KeyModifiers>("modifiers"),
          .isRepeat = r.required<bool>("isRepeat")};
}
Event::Text read(std::type_identity<Event::Text>, const JsonObjectReader& r) {
  return {r.required<std::string>("_0")};
}
Event::SimulatorHome read(std::type_identity<Event::SimulatorHome>, const JsonObjectReader&) {
  return {};
}
Event::ReleaseAll read(std::type_identity<Event::ReleaseAll>, const JsonObjectReader&) {
  return {};
}

}  // namespace

void InputEvent::validate() const {
  std::visit([](const auto& c) { check(c); }, value);
}

Json InputEvent::toJson() const {
  return encodeCase(*this, [](const auto& c) { return payload(c); });
}

InputEvent InputEvent::fromJson(const Json& json) {
  return decodeCase<InputEvent>(json,
                                [](auto type, const JsonObjectReader& r) { return read(type, r); });
}

}  // namespace hx
