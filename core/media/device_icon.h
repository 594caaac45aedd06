#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hx {

// Names the local machine's model and maps any device's model text to the
// symbol image that device lists draw for it.
namespace DeviceIcon {

// Where the local model is read from, in order of preference.
struct ModelSources {
  // The firmware's product name (DMI), one line.
  std::filesystem::path productName = "/sys/class/dmi/id/product_name";
  // The device tree's model, for machines without DMI; zero-terminated.
  std::filesystem::path deviceTreeModel = "/sys/firmware/devicetree/base/model";
};

// The model of the machine this process runs on. Worked out once, on first use
// from any thread; the same value (possibly absent) for the life of the process.
const std::optional<std::string>& localModel();

// What localModel() reads from the given sources.
std::optional<std::string> readModel(const ModelSources& sources);

// The symbol for a model text; "laptopcomputer.and.iphone" when nothing matches.
std::string_view symbol(const std::optional<std::string>& model);

}  // namespace DeviceIcon
}  // namespace hx
