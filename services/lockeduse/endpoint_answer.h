#pragma once

#include <optional>
#include <string>

namespace hx {

// The answer to one request of the host or the guard: the JSON text of the
// reply, or the text of the failure; exactly one of the two.
struct EndpointAnswer {
  std::optional<std::string> replyJson;
  std::string errorText;

  static EndpointAnswer reply(std::string json) { return EndpointAnswer{std::move(json), {}}; }
  static EndpointAnswer failure(std::string text) { return EndpointAnswer{std::nullopt, std::move(text)}; }
  bool ok() const { return replyJson.has_value(); }
};

}  // namespace hx
