#pragma once

// Stand-ins for the network status model's sources: the health exchange
// (requests held until the test answers them), the metered flag and the
// thermal sensor.

#include <optional>
#include <string>
#include <vector>

#include "core/protocol/https_exchange.h"
#include "platform/net/metered_path.h"
#include "platform/power/thermal_state.h"

namespace hx::test {

class FakeHealthExchange final : public net::HttpsExchange {
 public:
  struct Pending {
    net::HttpsRequest request;
    Completion done;
  };
  std::vector<Pending> pending;
  std::vector<std::string> urls;  // every request sent, in order

  void send(const net::HttpsRequest& request, Completion done) override {
    urls.push_back(request.url);
    pending.push_back({request, std::move(done)});
  }
  // Answers the oldest request with `status`, or with no response at all.
  void answer(std::optional<int> status) {
    Pending first = std::move(pending.front());
    pending.erase(pending.begin());
    net::HttpsResult result;
    if (status) {
      result.response = net::HttpsResponse{.status = *status};
    } else {
      result.failure = "connection refused";
    }
    first.done(std::move(result));
  }
};

class FakeMeteredPath final : public net::MeteredPathWatch {
 public:
  bool value = false;
  int refreshes = 0;
  bool metered() const override { return value; }
  void refresh() override { ++refreshes; }
  void set(bool metered) {
    value = metered;
    if (onChange) onChange();
  }
};

class FakeThermalSensor final : public ThermalSensor {
 public:
  explicit FakeThermalSensor(ThermalState* state) : state_(state) {}
  ThermalState current() override { return *state_; }

 private:
  ThermalState* state_;
};

}  // namespace hx::test
