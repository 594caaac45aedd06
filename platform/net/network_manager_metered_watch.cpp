#include <systemd/sd-bus.h>

#include <cstring>

#include "platform/net/metered_path.h"
#include "platform/power/bus_connection.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/log.h"

namespace hx::net {
namespace {

const Logger meteredLog("net.metered");

constexpr const char* kNetworkManager = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";

// NMMetered: 0 unknown, 1 yes, 2 no, 3 guess yes, 4 guess no.
bool isMetered(std::uint32_t value) { return value == 1 || value == 3; }

class NetworkManagerMeteredWatch final : public MeteredPathWatch {
 public:
  NetworkManagerMeteredWatch(EventLoop& loop, const std::string& busAddress)
      : bus_(power_detail::BusConnection::open(loop, busAddress)) {
    if (!bus_) return;
    // Newer NetworkManager signals through the standard properties
    // interface, older through its own; either makes us read again.
    for (const char* interface : {"org.freedesktop.DBus.Properties", kNetworkManager}) {
      sd_bus_slot* slot = nullptr;
      const int r = sd_bus_match_signal_async(bus_->bus(), &slot, nullptr, kManagerPath, interface,
                                              "PropertiesChanged", &NetworkManagerMeteredWatch::onSignal,
                                              nullptr, this);
      if (r < 0) {
        meteredLog.warning(std::string("metered changes not followed: ") + std::strerror(-r));
      } else {
        matches_.push_back(slot);
      }
    }
    refresh();
  }

  ~NetworkManagerMeteredWatch() override {
    for (sd_bus_slot* slot : matches_) sd_bus_slot_unref(slot);
    pending_ = sd_bus_slot_unref(pending_);
  }

  bool metered() const override { return metered_; }

  void refresh() override {
    if (!bus_ || pending_ != nullptr) {
      again_ = pending_ != nullptr;
      return;
    }
    const int r = sd_bus_call_method_async(bus_->bus(), &pending_, kNetworkManager, kManagerPath,
                                           "org.freedesktop.DBus.Properties", "Get", &NetworkManagerMeteredWatch::onReply,
                                           this, "ss", kNetworkManager, "Metered");
    if (r < 0) {
      meteredLog.warning(std::string("metered state not asked: ") + std::strerror(-r));
      pending_ = nullptr;
      return;
    }
    bus_->kick();
  }

 private:
  static int onSignal(sd_bus_message*, void* userdata, sd_bus_error*) {
    static_cast<NetworkManagerMeteredWatch*>(userdata)->refresh();
    return 0;
  }

  static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* self = static_cast<NetworkManagerMeteredWatch*>(userdata);
    self->pending_ = sd_bus_slot_unref(self->pending_);
    bool value = false;
    if (sd_bus_message_is_method_error(reply, nullptr)) {
      // No network manager on this machine (or one without the property):
      // nothing is metered as far as we can tell.
      if (!self->missingLogged_) {
        self->missingLogged_ = true;
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        meteredLog.info(std::string("no metered state from NetworkManager: ") +
                        (error != nullptr && error->name != nullptr ? error->name : "error"));
      }
    } else {
      std::uint32_t raw = 0;
      if (sd_bus_message_read(reply, "v", "u", &raw) >= 0) value = isMetered(raw);
    }
    const bool changed = value != self->metered_;
    self->metered_ = value;
    if (std::exchange(self->again_, false)) self->refresh();
    if (changed && self->onChange) self->onChange();
    return 1;
  }

  std::unique_ptr<power_detail::BusConnection> bus_;
  std::vector<sd_bus_slot*> matches_;
  sd_bus_slot* pending_ = nullptr;
  bool again_ = false;
  bool metered_ = false;
  bool missingLogged_ = false;
};

}  // namespace

std::unique_ptr<MeteredPathWatch> makeNetworkManagerMeteredWatch(EventLoop& loop, const std::string& busAddress) {
  return std::make_unique<NetworkManagerMeteredWatch>(loop, busAddress);
}

}  // namespace hx::net
