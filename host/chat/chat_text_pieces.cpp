#include "host/chat/chat_text_pieces.h"

namespace hx::chat {

std::vector<std::string_view> scalarPieces(std::string_view text, std::size_t maxScalars) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;
    if (scalars == maxScalars) {
      pieces.push_back(text.substr(start, i - start));
      start = i;
      scalars = 0;
    }
    ++scalars;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace hx::chat
