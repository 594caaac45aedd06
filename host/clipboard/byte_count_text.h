#pragma once

#include <cstdint>
#include <string>

namespace hx {

// A file size as people read it, in decimal units: "Zero KB", "1 byte",
// "512 bytes", "393 KB", "1.5 MB", "2.25 GB".
std::string fileByteCountText(std::int64_t bytes);

}  // namespace hx
