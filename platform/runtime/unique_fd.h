#pragma once

#include "core/base/posix_file.h"

namespace hx {

// Both ends of a new pipe, close-on-exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
Pipe makePipe();  // throws std::system_error

}  // namespace hx
