// A clipboard file stream from a peer: JSON frames, one per line, through a
// receiver that stages files under a private folder. Whatever the frames say,
// nothing may be written outside that folder, and a stream that does not
// finish leaves nothing behind.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/protocol/clipboard_stream_receiver.h"
#include "core/protocol/connection_fault.h"
#include "fuzz/fuzz_support.h"

namespace fs = std::filesystem;

namespace {

const fs::path& root() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "hx-clipboard-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern);
  }();
  return dir;
}

std::size_t entriesUnder(const fs::path& dir) {
  std::size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& base = root();
  std::unique_ptr<hx::ClipboardStreamReceiver> receiver;
  bool delivered = false;
  for (std::string_view line : hx::fuzz::pieces(hx::fuzz::text(data, size), "\n")) {
    const auto json = hx::fuzz::parsed(line);
    if (!json) continue;
    const auto frame = hx::fuzz::roundTrip<hx::ClipboardStreamFrame>(*json);
    if (!frame) continue;
    try {
      if (!receiver) {
        const auto* start = std::get_if<hx::ClipboardStreamFrame::Start>(&frame->value);
        if (!start) continue;
        receiver = std::make_unique<hx::ClipboardStreamReceiver>(
            *start, base, 1 << 20, [&](const std::vector<fs::path>& files) {
              // root/<stream>/<index>/<name>, a plain file, never a link.
              for (const auto& file : files) {
                if (file.parent_path().parent_path().parent_path() != base ||
                    !fs::is_regular_file(fs::symlink_status(file))) {
                  std::abort();
                }
              }
              delivered = true;
            });
      } else {
        receiver->receive(*frame);
      }
    } catch (const hx::ConnectionFault&) {
      receiver.reset();
    }
  }
  receiver.reset();
  // Delivered files stay where they were staged; clear them for the next run.
  if (delivered) {
    for (const auto& entry : fs::directory_iterator(base)) fs::remove_all(entry.path());
  }
  if (entriesUnder(base) != 0) std::abort();
  return 0;
}
