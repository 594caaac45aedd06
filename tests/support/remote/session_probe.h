#pragma once

// What HalvixRemoteDriven reads of a viewer's session beside the program's
// own state: the peer connections its factory made (for their statistics
// reports) and the pictures the viewer was given (for their colours).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/codec/json_codec.h"
#include "platform/runtime/event_loop.h"
#include "platform/webrtc/peer_connection.h"
#include "remote/viewer/desktop_frame.h"

namespace hx::test {

// A factory that hands every connection it makes on and keeps a weak hold on
// it.
class RecordingFactory : public webrtc::PeerConnectionFactory {
 public:
  explicit RecordingFactory(std::shared_ptr<webrtc::PeerConnectionFactory> inner)
      : inner_(std::move(inner)) {}

  webrtc::FactoryOptions options() const override { return inner_->options(); }
  void setOptions(const webrtc::FactoryOptions& options) override { inner_->setOptions(options); }
  std::shared_ptr<webrtc::PeerConnection> createPeerConnection(
      const webrtc::Configuration& configuration) override {
    auto made = inner_->createPeerConnection(configuration);
    if (made) made_.push_back(made);
    return made;
  }

  // The connections that still live, oldest first.
  std::vector<std::shared_ptr<webrtc::PeerConnection>> live() {
    std::vector<std::shared_ptr<webrtc::PeerConnection>> found;
    std::erase_if(made_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : made_) {
      if (auto connection = weak.lock()) found.push_back(std::move(connection));
    }
    return found;
  }

 private:
  std::shared_ptr<webrtc::PeerConnectionFactory> inner_;
  std::vector<std::weak_ptr<webrtc::PeerConnection>> made_;
};

namespace detail {

// One gathering of reports, kept by the connections' completions and by its
// check for closed connections.
struct StatisticsGathering {
  std::vector<std::weak_ptr<webrtc::PeerConnection>> connections;
  std::vector<std::optional<Json>> reports;
  std::size_t waiting = 0;
  std::function<void(Json)> done;

  void settle(std::size_t i, Json entries) {
    if (!done || reports[i]) return;
    reports[i] = std::move(entries);
    if (--waiting > 0) return;
    Json all = Json::array();
    for (auto& report : reports) all.push_back(std::move(*report));
    std::exchange(done, nullptr)(std::move(all));
  }

  void settleClosed() {
    for (std::size_t i = 0; i < connections.size() && done; ++i) {
      const auto connection = connections[i].lock();
      if (!connection || connection->connectionState() == webrtc::PeerConnectionState::closed)
        settle(i, Json::array());
    }
  }

  // A close tells only the connection's owner: looked for until every
  // report is in, and no longer.
  static void settleClosedLater(EventLoop& loop, std::shared_ptr<StatisticsGathering> self) {
    auto look = [&loop, self] {
      self->settleClosed();
      if (self->done) settleClosedLater(loop, self);
    };
    loop.runAfter(Seconds(0.25), std::move(look)).detach();
  }
};

}  // namespace detail

// The statistics reports of `connections`, in their order, each as entries
// {"id", "type", "values"}; `done` runs on `loop` (the connections' own) once
// every one has answered or closed. The engine runs no completion after a
// connection's close(), and the program closes connections whenever it likes
// (a chat channel whose handshake timed out, a session the computer ended):
// a connection that closes or goes away first reports nothing, as it would
// have had it been asked after its close.
inline void gatherStatistics(
    EventLoop& loop, const std::vector<std::shared_ptr<webrtc::PeerConnection>>& connections,
    std::function<void(Json reports)> done) {
  if (connections.empty()) return done(Json::array());
  auto gathering = std::make_shared<detail::StatisticsGathering>();
  gathering->connections.assign(connections.begin(), connections.end());
  gathering->reports.resize(connections.size());
  gathering->waiting = connections.size();
  gathering->done = std::move(done);
  for (std::size_t i = 0; i < connections.size(); ++i) {
    connections[i]->getStats([&loop, gathering, i](std::vector<DesktopRTCStatistic> report) {
      Json entries = Json::array();
      for (const auto& entry : report) {
        Json values = Json::object();
        for (const auto& [key, value] : entry.values) values[key] = value;
        entries.push_back({{"id", entry.id}, {"type", entry.type}, {"values", values}});
      }
      // The engine may answer on a thread of its own.
      loop.post([gathering, i, entries = std::move(entries)]() mutable {
        gathering->settle(i, std::move(entries));
      });
    });
  }
  detail::StatisticsGathering::settleClosedLater(loop, std::move(gathering));
}

// The pictures a viewer presents, on the decoding thread: how many, and
// the newest.
class FrameProbe {
 public:
  void present(DesktopFrame frame) {
    std::lock_guard lock(mutex_);
    ++count_;
    latest_ = std::move(frame);
  }

  // {"frames", "width", "height", "colours": ["RRGGBB" at each point]}: the
  // points are [x, y] fractions of the picture.
  Json read(const Json& points) {
    std::lock_guard lock(mutex_);
    Json colours = Json::array();
    if (latest_.buffer) {
      for (const auto& point : points) {
        const int x = static_cast<int>(point.at(0).get<double>() * (latest_.buffer->width() - 1));
        const int y = static_cast<int>(point.at(1).get<double>() * (latest_.buffer->height() - 1));
        colours.push_back(colourAt(*latest_.buffer, x, y));
      }
    }
    return {{"frames", count_},
            {"width", latest_.width},
            {"height", latest_.height},
            {"colours", colours}};
  }

 private:
  // BT.709, limited range, as the host's encoders signal it.
  static std::string colourAt(const PixelBuffer& picture, int x, int y) {
    double r = 0, g = 0, b = 0;
    if (picture.format() == PixelBuffer::Format::bgra) {
      const auto* p = picture.plane(0).data() + y * picture.stride(0) + x * 4;
      b = p[0];
      g = p[1];
      r = p[2];
    } else {
      const double luma = picture.plane(0)[y * picture.stride(0) + x];
      double u = 128, v = 128;
      if (picture.format() == PixelBuffer::Format::nv12) {
        const auto* c = picture.plane(1).data() + (y / 2) * picture.stride(1) + (x / 2) * 2;
        u = c[0];
        v = c[1];
      } else {
        u = picture.plane(1)[(y / 2) * picture.stride(1) + x / 2];
        v = picture.plane(2)[(y / 2) * picture.stride(2) + x / 2];
      }
      const double yy = 1.164 * (luma - 16);
      r = yy + 1.793 * (v - 128);
      g = yy - 0.213 * (u - 128) - 0.533 * (v - 128);
      b = yy + 2.112 * (u - 128);
    }
    const auto byte = [](double value) {
      return static_cast<unsigned>(value < 0 ? 0 : value > 255 ? 255 : value + 0.5);
    };
    char text[8];
    std::snprintf(text, sizeof text, "%02X%02X%02X", byte(r), byte(g), byte(b));
    return text;
  }

  std::mutex mutex_;
  std::uint64_t count_ = 0;
  DesktopFrame latest_;
};

}  // namespace hx::test
