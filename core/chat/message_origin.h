#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "core/codec/json_fwd.h"

namespace hx {

// Where a chat line was made.
enum class MessageOrigin {
  client,     // on the remote device
  host,       // by the host
  localOnly,  // on this device, for this device alone
};

template <>
struct RawValues<MessageOrigin> {
  static constexpr std::array table{
      std::pair{MessageOrigin::client, std::string_view("client")},
      std::pair{MessageOrigin::host, std::string_view("host")},
      std::pair{MessageOrigin::localOnly, std::string_view("localOnly")},
  };
};

}  // namespace hx
