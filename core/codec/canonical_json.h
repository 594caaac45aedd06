#pragma once

#include <string>

#include "core/codec/json_fwd.h"

namespace hx {

// The bytes that signers and verifiers rebuild from decoded values: compact
// JSON, object keys in ascending byte order at every depth, every "/" written
// as "\/", non-ASCII text left as UTF-8, control characters escaped.
// Integral numbers are written without a fraction; other numbers in their
// shortest round-trip form in plain decimal, never with an exponent. Throws
// EncodeError for NaN or infinities.
std::string canonicalJson(const Json& json);

}  // namespace hx
