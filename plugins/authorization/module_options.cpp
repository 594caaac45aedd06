#include "plugins/authorization/module_options.h"

#include <charconv>
#include <string_view>

#include "core/protocol/locked_use_service.h"

namespace hx::pam {

std::optional<ModuleOptions> ModuleOptions::parse(const std::vector<std::string>& arguments) {
  ModuleOptions options;
  options.socket = std::string(LockedUseService::socketFolder) + "/" +
                   std::string(LockedUseService::authorizationServiceName);
  for (const std::string& argument : arguments) {
    const auto equals = argument.find('=');
    if (equals == std::string::npos) return std::nullopt;
    const std::string_view key = std::string_view(argument).substr(0, equals);
    const std::string_view value = std::string_view(argument).substr(equals + 1);
    if (value.empty()) return std::nullopt;
    if (key == "service") {
      options.service = value;
    } else if (key == "socket") {
      if (value.front() != '/') return std::nullopt;
      options.socket = value;
    } else if (key == "server_uid") {
      unsigned long uid = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), uid);
      if (error != std::errc() || end != value.data() + value.size() || uid > 0xFFFFFFFEul) return std::nullopt;
      options.serverUID = static_cast<uid_t>(uid);
    } else if (key == "locker") {
      if (value.front() != '/') return std::nullopt;
      options.lockers.emplace_back(value);
    } else {
      return std::nullopt;
    }
  }
  if (options.service.empty()) return std::nullopt;
  return options;
}

}  // namespace hx::pam
