#include "core/chat/chat_attachment_kind.h"

#include <algorithm>

namespace hx::ChatAttachmentKind {

namespace {

std::string lowerCasedExtension(const std::filesystem::path& file) {
  // path::extension gives "" for ".png" and "a.", as a hidden or dotted name
  // has no extension.
  std::string extension = file.filename().extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return extension;
}

template <std::size_t N>
bool allIn(const std::vector<std::filesystem::path>& files,
           const std::array<std::string_view, N>& set) {
  return std::all_of(files.begin(), files.end(), [&](const std::filesystem::path& file) {
    const std::string extension = lowerCasedExtension(file);
    return std::find(set.begin(), set.end(), extension) != set.end();
  });
}

}  // namespace

std::string of(const std::vector<std::filesystem::path>& files) {
  if (allIn(files, photoExtensions)) return "photo";
  if (allIn(files, videoExtensions)) return "video";
  return "file";
}

}  // namespace hx::ChatAttachmentKind
