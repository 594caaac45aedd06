#pragma once

// For .cpp files under platform/ only: the Asio io_context under an
// EventLoop, so that sockets, WebSocket and HTTPS streams run on the loop
// itself. Never include this from a header.

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/io_context.hpp>

namespace hx {
class EventLoop;
namespace detail {
boost::asio::io_context& ioContext(EventLoop& loop);
}  // namespace detail
}  // namespace hx
