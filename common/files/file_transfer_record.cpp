#include "common/files/file_transfer_record.h"

#include <algorithm>

namespace hx {

bool FileTransferRecord::isActive() const {
  return std::holds_alternative<Connecting>(phase) || std::holds_alternative<Transferring>(phase);
}

double FileTransferRecord::fraction() const {
  if (total > 0) return std::clamp(double(bytes) / double(total), 0.0, 1.0);
  return std::holds_alternative<Connecting>(phase) ? 0.0 : 1.0;
}

std::string_view rawValue(FileTransferRecord::Direction direction) {
  return direction == FileTransferRecord::Direction::upload ? "upload" : "download";
}

}  // namespace hx
