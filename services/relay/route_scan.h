#pragma once

#include <optional>
#include <string_view>

namespace hx::relay {

// The fields of a route message that the relay passes on.
struct RouteFields {
  std::string_view to;
  std::string_view toEndpoint;
  std::string_view payload;
};

// Reads a route without building a JSON tree, for the common form: one flat
// object whose values are ASCII strings without escapes, numbers, booleans
// or nulls, of type "route" with its three fields. Nothing for any other
// text, which the caller then reads in full (so no text is taken here that
// the full reading would refuse).
std::optional<RouteFields> scanRoute(std::string_view text);

}  // namespace hx::relay
