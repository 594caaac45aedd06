#pragma once

// A capture stream of one screen whose frames PipeWire delivers, whichever
// desktop interface started it (the compositor's own screen cast or the
// desktop portal's). Only this area's .cpp files use it.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/capture/screen_capture_source.h"

struct sd_bus;

namespace hx::remotedesktop_detail {

// What an opener reports, each from the bus thread: `ready` once with the
// stream's PipeWire node (and, when the stream is reached through a PipeWire
// connection of its own, that connection's descriptor, which the stream
// takes over; else -1) and the frame size to insist on, if any; `failed`
// instead of it; `ended` when the desktop ends a stream that was ready.
struct StreamOpening {
  std::function<void(std::uint32_t node, int remote, std::optional<std::pair<int, int>> size)> ready;
  std::function<void(std::exception_ptr)> failed;
  std::function<void(const std::string&)> ended;
};

// Asks the desktop for one stream on the bus thread's connection (which the
// stream closes when it stops, ending the desktop's session). What it
// returns is kept until then: the state its bus callbacks use.
using StreamOpener = std::function<std::shared_ptr<void>(sd_bus*, StreamOpening)>;

struct StreamStart {
  // Names the stream in the log.
  std::string name;
  StreamOpener opener;
  // How long the desktop may take to hand over a stream (a person may have
  // to approve it first).
  std::chrono::seconds limit;
};

std::unique_ptr<capture::CaptureStream> makePipeWireScreenStream(StreamStart start,
                                                                 const capture::StreamConfiguration& configuration,
                                                                 std::weak_ptr<capture::StreamOutput> output,
                                                                 EventLoop& queue);

}  // namespace hx::remotedesktop_detail
