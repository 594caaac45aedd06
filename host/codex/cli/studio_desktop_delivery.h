#pragma once

// Where a device's message went when it was handed to a Codex desktop
// thread's own queue, with the sentence the user sees for it.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace hx {

struct StudioDesktopDelivery {
  // The desktop app queued it under this entry.
  struct Submitted {
    std::string queueID;
    friend bool operator==(const Submitted&, const Submitted&) = default;
  };
  // The queue request had no clear answer.
  struct Uncertain {
    friend bool operator==(const Uncertain&, const Uncertain&) = default;
  };
  // It had been handed over before (its receipt exists).
  struct Recorded {
    friend bool operator==(const Recorded&, const Recorded&) = default;
  };
  using Case = std::variant<Submitted, Uncertain, Recorded>;

  Case value;

  static StudioDesktopDelivery submitted(std::string queueID) { return {Submitted{std::move(queueID)}}; }
  static StudioDesktopDelivery uncertain() { return {Uncertain{}}; }
  static StudioDesktopDelivery recorded() { return {Recorded{}}; }

  std::string_view message() const;

  friend bool operator==(const StudioDesktopDelivery&, const StudioDesktopDelivery&) = default;
};

}  // namespace hx
