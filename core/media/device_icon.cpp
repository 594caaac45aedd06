#include "core/media/device_icon.h"

#include <array>
#include <fstream>
#include <iterator>
#include <utility>

#include "core/codec/unicode_text.h"

namespace hx::DeviceIcon {
namespace {

// Longer "model" texts are firmware noise, not a model.
constexpr std::size_t maxModelBytes = 256;

constexpr std::array symbols{
    std::pair{std::string_view("iphone"), std::string_view("iphone")},
    std::pair{std::string_view("ipad"), std::string_view("ipad")},
    std::pair{std::string_view("macbook"), std::string_view("macbook")},
    std::pair{std::string_view("macstudio"), std::string_view("macstudio")},
    std::pair{std::string_view("macmini"), std::string_view("macmini")},
    std::pair{std::string_view("macpro"), std::string_view("macpro.gen3")},
    std::pair{std::string_view("imac"), std::string_view("desktopcomputer")},
};
constexpr std::string_view fallbackSymbol = "laptopcomputer.and.iphone";

// Bytes up to the first zero byte, when they are non-empty UTF-8.
std::optional<std::string> modelText(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > maxModelBytes) return std::nullopt;
  bytes = bytes.substr(0, bytes.find('\0'));
  if (bytes.empty() || !Unicode::isValidUtf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

std::optional<std::string> readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Read one byte past the limit so an over-long file is seen as such.
  std::string bytes(maxModelBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

}  // namespace

std::optional<std::string> readModel(const ModelSources& sources) {
  if (auto bytes = readBytes(sources.productName)) {
    // The kernel ends the line with a newline that is no part of the name.
    std::string_view line = *bytes;
    while (line.ends_with('\n')) line.remove_suffix(1);
    if (auto text = modelText(line)) return text;
  }
  if (auto bytes = readBytes(sources.deviceTreeModel)) return modelText(*bytes);
  return std::nullopt;
}

const std::optional<std::string>& localModel() {
  static const std::optional<std::string> model = readModel(ModelSources{});
  return model;
}

std::string_view symbol(const std::optional<std::string>& model) {
  const std::string cleaned = Unicode::lettersAndNumbers(Unicode::lowercased(model.value_or("")));
  for (const auto& [prefix, name] : symbols) {
    if (std::string_view(cleaned).starts_with(prefix)) return name;
  }
  return fallbackSymbol;
}

}  // namespace hx::DeviceIcon
