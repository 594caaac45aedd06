#pragma once

// How desktop applications put copied files on the X11 clipboard: as
// "text/uri-list" (RFC 2483: one URI per line, CR LF, "#" comments) and as
// "x-special/gnome-copied-files" (the file managers' form: "copy" or "cut" on
// the first line, then one URI per line, LF).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hx::FileUriList {

// "file:///a%20b/c" for the absolute path "/a b/c": every byte but the
// unreserved characters and "/" percent-encoded, so any path a Linux file
// system allows survives the trip.
std::string fileUri(const std::filesystem::path& absolute);

std::string uriList(const std::vector<std::filesystem::path>& files);
std::string copiedFiles(const std::vector<std::filesystem::path>& files);

// The local files the lists name, in order. Entries that are not file URIs of
// this machine (another scheme or host, a relative or malformed URI, an
// escaped NUL) are left out.
std::vector<std::filesystem::path> fromUriList(std::string_view text);
std::vector<std::filesystem::path> fromCopiedFiles(std::string_view text);

}  // namespace hx::FileUriList
