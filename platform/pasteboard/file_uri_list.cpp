#include "platform/pasteboard/file_uri_list.h"

#include <algorithm>
#include <optional>

#include "core/codec/unicode_text.h"
#include "core/codec/url.h"

namespace hx::FileUriList {
namespace {

bool isUnreservedInUri(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

std::optional<std::filesystem::path> localPath(std::string_view line) {
  const std::optional<Url> url = Url::parse(line);
  if (!url || Unicode::lowercased(url->scheme) != "file") return std::nullopt;
  if (url->host && !url->host->empty() && Unicode::lowercased(*url->host) != "localhost") {
    return std::nullopt;
  }
  std::string path = url->decodedPath();
  if (!path.starts_with('/') || path.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(std::move(path));
}

// The lines of `text` without their line ends, from `first` on. Some
// applications end the list with a NUL byte.
std::vector<std::filesystem::path> pathsFromLines(std::string_view text, std::size_t first) {
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    text = text.substr(0, nul);
  }
  std::vector<std::filesystem::path> paths;
  std::size_t index = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (index++ < first || line.empty() || line.starts_with('#')) continue;
    if (auto path = localPath(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace

std::string fileUri(const std::filesystem::path& absolute) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char ch : absolute.native()) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreservedInUri(c)) {
      uri.push_back(ch);
    } else {
      uri.push_back('%');
      uri.push_back(digits[c >> 4]);
      uri.push_back(digits[c & 0x0F]);
    }
  }
  return uri;
}

std::string uriList(const std::vector<std::filesystem::path>& files) {
  std::string text;
  for (const auto& file : files) text += fileUri(file) + "\r\n";
  return text;
}

std::string copiedFiles(const std::vector<std::filesystem::path>& files) {
  std::string text = "copy";
  for (const auto& file : files) text += "\n" + fileUri(file);
  return text;
}

std::vector<std::filesystem::path> fromUriList(std::string_view text) {
  return pathsFromLines(text, 0);
}

std::vector<std::filesystem::path> fromCopiedFiles(std::string_view text) {
  // The first line says "copy" or "cut"; the files follow either way.
  return pathsFromLines(text, 1);
}

}  // namespace hx::FileUriList
