#pragma once

// The JSON values that cross the Codex transports: request params, results,
// notification and server-request params (always objects), and single values
// such as a server request's id that is echoed back unchanged.

#include <nlohmann/json.hpp>

#include "core/codec/json_fwd.h"

namespace hx {

struct RPCValue {
  Json value;

  friend bool operator==(const RPCValue&, const RPCValue&) = default;
};

// Always an object: anything else handed to it becomes an empty object, so a
// caller never meets missing or mistyped params or results.
struct RPCObject {
  Json value = Json::object();

  RPCObject() = default;
  explicit RPCObject(Json json) : value(json.is_object() ? std::move(json) : Json::object()) {}

  friend bool operator==(const RPCObject&, const RPCObject&) = default;
};

}  // namespace hx
