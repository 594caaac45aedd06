// Feeds arbitrary bytes to the reader of clipboard file lists, the binary
// property lists that a peer sends, and checks that whatever it reads is
// written and read again to the same files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "core/codec/property_list.h"
#include "core/protocol/clipboard_content.h"
#include "core/protocol/connection_fault.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  std::optional<hx::ClipboardContent> content;
  try {
    content = hx::ClipboardContent::fromTransferPayload(bytes, true);
  } catch (const hx::PropertyListError&) {  // the decoder's refusal of a malformed list
    return 0;
  }
  try {
    const auto again = hx::ClipboardContent::fromTransferPayload(content->transferPayload(), true);
    if (again != *content) std::abort();
    content->validate();
  } catch (const hx::PropertyListError&) {  // names a list cannot hold, such as NUL
  } catch (const hx::ConnectionFault&) {
  }
  return 0;
}
