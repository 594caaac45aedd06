#include "core/base/standard_options.h"

#include <vector>

#ifndef HX_VERSION
#error "HX_VERSION names the version the programs report"
#endif

namespace hx::StandardOptions {

std::string_view version() { return HX_VERSION; }

std::optional<std::string> answer(std::span<const std::string> arguments, std::string_view program,
                                  std::string_view help) {
  for (const std::string& argument : arguments) {
    if (argument == "--") break;
    if (argument == "--help" || argument == "-h") return std::string(help);
    if (argument == "--version") return std::string(program) + " " + std::string(version()) + "\n";
  }
  return std::nullopt;
}

std::optional<std::string> answer(int argc, const char* const* argv, std::string_view program,
                                  std::string_view help) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return answer(arguments, program, help);
}

}  // namespace hx::StandardOptions
