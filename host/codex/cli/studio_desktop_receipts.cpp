#include "host/codex/cli/studio_desktop_receipts.h"

#include <algorithm>
#include <cerrno>

#include "core/base/platform_file_error.h"
#include "core/base/posix_file.h"
#include "core/codec/codec_error.h"
#include "core/codec/json_codec.h"
#include "platform/runtime/folders.h"

namespace hx {

namespace {

constexpr mode_t kReceiptsFolderMode = 0700;
constexpr mode_t kReceiptsFileMode = 0600;

}  // namespace

std::filesystem::path StudioDesktopReceipts::defaultFile(const Folders& folders) {
  return folders.data / "Halvix" / "desktop-chat-receipts.json";
}

StudioDesktopReceipts::StudioDesktopReceipts(std::filesystem::path file) : file_(std::move(file)) {}

bool StudioDesktopReceipts::beginDelivering(const std::string& thread) {
  const std::lock_guard hold(lock_);
  return delivering_.insert(thread).second;
}

void StudioDesktopReceipts::endDelivering(const std::string& thread) {
  const std::lock_guard hold(lock_);
  delivering_.erase(thread);
}

bool StudioDesktopReceipts::contains(const Uuid& message) {
  const std::lock_guard hold(lock_);
  const auto receipts = readLocked();
  return std::find(receipts.begin(), receipts.end(), message) != receipts.end();
}

bool StudioDesktopReceipts::record(const Uuid& message) {
  const std::lock_guard hold(lock_);
  auto receipts = readLocked();
  if (std::find(receipts.begin(), receipts.end(), message) != receipts.end()) return false;
  receipts.push_back(message);
  if (receipts.size() > kLimit) receipts.erase(receipts.begin(), receipts.end() - kLimit);
  createFolders(file_.parent_path(), kReceiptsFolderMode);
  writeLocked(receipts);
  return true;
}

void StudioDesktopReceipts::remove(const Uuid& message) {
  const std::lock_guard hold(lock_);
  auto receipts = readLocked();
  std::erase(receipts, message);
  writeLocked(receipts);
}

std::vector<Uuid> StudioDesktopReceipts::readLocked() const {
  Bytes content;
  try {
    content = Folder::open(file_.parent_path()).read(file_.filename());
  } catch (const FileError& e) {
    if (e.code().value() == ENOENT) return {};
    throw;
  }
  try {
    return decodeJson<std::vector<Uuid>>(
        std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
  } catch (const DecodeError& e) {
    throw PlatformFileError(PlatformFileError::Code::fileReadCorruptFile, file_.string() + ": " + e.what());
  }
}

void StudioDesktopReceipts::writeLocked(const std::vector<Uuid>& receipts) const {
  replaceFile(file_, bytesOf(encodeJson(receipts)), kReceiptsFileMode);
}

}  // namespace hx
