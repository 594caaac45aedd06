#pragma once

// Opening the Tailscale application or its download page. On Linux an
// application is known by its desktop entry in the XDG application folders;
// the first entry found of the list below is started from its Exec line
// (field codes dropped, run as an argument list, never through a shell).
// Without one the download page opens in the default browser. Nothing is
// reported back; failures are logged.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hx::TailscaleActions {

inline constexpr std::string_view downloadURL = "https://tailscale.com/download/linux";
// The Tailscale front-ends for Linux desktops, by desktop entry ID, in the
// order they are tried.
inline constexpr std::array<std::string_view, 2> applicationIDs{"dev.deedles.Trayscale", "org.fkoehler.KTailctl"};

// $XDG_DATA_HOME (else ~/.local/share), then $XDG_DATA_DIRS (else
// /usr/local/share and /usr/share).
std::vector<std::filesystem::path> dataFolders();
// The Exec line of the first entry of `ids` found under `folders`'
// "applications", as arguments: quoting undone, field codes dropped.
std::optional<std::vector<std::string>> findApplication(const std::vector<std::filesystem::path>& folders,
                                                        const std::vector<std::string>& ids);

void openTailscale();
void openDownloadPage();

}  // namespace hx::TailscaleActions
