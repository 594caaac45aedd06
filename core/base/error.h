#pragma once

#include <stdexcept>
#include <string>

namespace hx {

// The root of every error Halvix throws on purpose. what() is the exact text
// the error stands for: where a peer or a person sees it, it is the system's
// own wording, so catch sites show it as it is.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace hx
