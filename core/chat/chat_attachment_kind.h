#pragma once

// The kind an attachment line shows for a batch of files, from their
// extensions; both ends name a batch alike.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hx::ChatAttachmentKind {

inline constexpr std::array<std::string_view, 10> photoExtensions = {
    "png", "jpg", "jpeg", "webp", "gif", "heic", "heif", "bmp", "tif", "tiff"};
inline constexpr std::array<std::string_view, 4> videoExtensions = {"mp4", "mov", "m4v", "webm"};

// "photo" when every extension is a photo's, else "video" when every one is
// a video's, else "file". Extensions compare without case.
std::string of(const std::vector<std::filesystem::path>& files);

}  // namespace hx::ChatAttachmentKind
