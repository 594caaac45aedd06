#pragma once

// What a record's header needs to declare toJson()/fromJson() without pulling
// the whole JSON library into every file that only uses the record.
#include <nlohmann/json_fwd.hpp>

namespace hx {
// Keeps keys in the order they were written, so records come out in the order
// of their fields.
using Json = nlohmann::ordered_json;

// Specialised beside an enumeration to give its raw values (json_codec.h):
// declared here so that a record's header can list them without the codec.
template <class E>
struct RawValues;
}  // namespace hx
