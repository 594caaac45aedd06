#include "core/media/device_icon.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_folder.h"

namespace hx {
namespace {

TEST(DeviceIcon, SymbolForModel) {
  struct Case {
    std::optional<std::string> model;
    std::string_view symbol;
  };
  const Case cases[] = {
      {"iPhone15,2", "iphone"},
      {"IPHONE16,1", "iphone"},
      {"iPad13,4", "ipad"},
      {"ipad14,1", "ipad"},
      {"MacBookPro18,3", "macbook"},
      {"MacBookAir10,1", "macbook"},
      {"MacBook Pro (M3 Max, 2023)", "macbook"},
      {"Mac Studio (2023)", "macstudio"},
      {"Mac mini (M2, 2023)", "macmini"},
      {"MacPro7,1", "macpro.gen3"},
      {"iMac21,1", "desktopcomputer"},
      {"Mac14,2", "laptopcomputer.and.iphone"},
      {"Precision 5570", "laptopcomputer.and.iphone"},
      {"", "laptopcomputer.and.iphone"},
      {std::nullopt, "laptopcomputer.and.iphone"},
      // Only letters and numbers count, after full Unicode lower-casing.
      {"Mac\xC2\xA0Studio", "macstudio"},                 // no-break space dropped
      {"MACBOO\xE2\x84\xAA Air", "macbook"},              // KELVIN SIGN lower-cases to k
      {"Mac\xC3\xA9 mini", "laptopcomputer.and.iphone"},  // é is a letter and stays
      {"i-Pad", "ipad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model.value_or("(absent)"));
    EXPECT_EQ(DeviceIcon::symbol(c.model), c.symbol);
  }
}

class DeviceModelFiles : public ::testing::Test {
 protected:
  void write(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  test::TempFolder dir_;
  DeviceIcon::ModelSources sources_{dir_ / "product_name", dir_ / "model"};
};

TEST_F(DeviceModelFiles, ProductNameThenDeviceTree) {
  using namespace std::string_literals;
  struct Case {
    std::string_view name;
    std::optional<std::string> productName;  // absent: no such file
    std::optional<std::string> deviceTree;
    std::optional<std::string> model;
  };
  const Case cases[] = {
      {"product name, newline trimmed", "ThinkPad X1 Carbon Gen 11\n", "Board\0"s,
       "ThinkPad X1 Carbon Gen 11"},
      {"no DMI: device tree up to its zero byte", std::nullopt, "Raspberry Pi 4 Model B Rev 1.4\0"s,
       "Raspberry Pi 4 Model B Rev 1.4"},
      {"empty product name falls back", "\n", "Pine64 Board\0"s, "Pine64 Board"},
      {"zero bytes only fall back", "\0\0\n"s, "Pine64 Board\0"s, "Pine64 Board"},
      {"invalid UTF-8 falls back", "Model \xFF\n", "Pine64 Board"s, "Pine64 Board"},
      {"longer than 256 bytes is no model", std::string(257, 'x'), std::nullopt, std::nullopt},
      {"exactly 256 bytes is a model", std::nullopt, std::string(256, 'x'), std::string(256, 'x')},
      {"device tree of zero bytes", std::nullopt, "\0\0"s, std::nullopt},
      {"neither source", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(sources_.productName);
    std::filesystem::remove(sources_.deviceTreeModel);
    if (c.productName) write(sources_.productName, *c.productName);
    if (c.deviceTree) write(sources_.deviceTreeModel, *c.deviceTree);
    EXPECT_EQ(DeviceIcon::readModel(sources_), c.model);
  }
}

TEST(DeviceIcon, LocalModelIsWorkedOutOnce) {
  const auto* first = &DeviceIcon::localModel();
  EXPECT_EQ(first, &DeviceIcon::localModel());
  EXPECT_EQ(*first, DeviceIcon::readModel({}));
}

}  // namespace
}  // namespace hx
