#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace hx {

// The folder in the user's Downloads where files from devices land, for the
// file service and the chat's attachments alike.
struct DownloadsFolder {
  static constexpr std::string_view name = "Halvix Remote";
  // The folder's name in earlier builds: where one was made, it stays the
  // one files land in, so the person finds them all in one place.
  static constexpr std::string_view formerName = "Halvix Remoting";

  static std::filesystem::path in(const std::filesystem::path& downloads) {
    std::error_code ignored;
    std::filesystem::path former = downloads / formerName;
    if (std::filesystem::is_directory(former, ignored)) return former;
    return downloads / name;
  }
};

}  // namespace hx
