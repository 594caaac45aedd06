#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

// --help and --version, which every Halvix program and helper answers before
// it does anything else: it prints, ends with status 0, and takes no lease,
// writes no folder and opens no display.
namespace hx::StandardOptions {

// The version every Halvix program reports ("0.1.0").
std::string_view version();

// The text to print on standard output when one of `arguments` is --help or
// -h (`help` itself) or --version ("<program> <version>\n"); nothing when
// none is. A program with arguments of its own passes only those that may be
// such an option (a helper its first; an argument after "--" never counts).
std::optional<std::string> answer(std::span<const std::string> arguments, std::string_view program,
                                  std::string_view help);

// The same for main's arguments (argv[0] left out).
std::optional<std::string> answer(int argc, const char* const* argv, std::string_view program,
                                  std::string_view help);

}  // namespace hx::StandardOptions
