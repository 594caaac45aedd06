#pragma once

#include "core/base/error.h"

namespace hx {

// A value that does not read as the record asked for: malformed text, a
// missing key, a wrong type, a number out of range. what() names the record
// and the key, for logs; entry points that read a whole message from a peer or
// a user turn it into the protocol's own fault (see readingInput).
class DecodeError : public Error {
 public:
  using Error::Error;
};

// A value that has no form on the wire, such as a non-finite number.
class EncodeError : public Error {
 public:
  using Error::Error;
};

}  // namespace hx
