#pragma once

#include <functional>
#include <memory>
#include <string>

namespace hx {
class EventLoop;
}

namespace hx::net {

// Whether the network the machine uses costs by the byte, as the network
// manager knows it. Lives on one event loop.
class MeteredPathWatch {
 public:
  virtual ~MeteredPathWatch() = default;
  // The value last read; false until one is known, and always without a
  // network manager.
  virtual bool metered() const = 0;
  // Asks again; onChange follows when the answer differs.
  virtual void refresh() = 0;
  // Set by the owner right after creation; runs on the loop.
  std::function<void()> onChange;
};

// NetworkManager's "Metered" property ("yes" or "guess yes") over the system
// bus, or the bus at `busAddress` when not empty; followed by its property
// change signals.
std::unique_ptr<MeteredPathWatch> makeNetworkManagerMeteredWatch(EventLoop& loop,
                                                                 const std::string& busAddress = {});

}  // namespace hx::net
