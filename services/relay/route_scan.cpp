#include "services/relay/route_scan.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hx::relay {

namespace {

// The bytes a plain string holds: printable ASCII but its quote and the
// backslash that begins an escape.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// Sixteen bytes side by side (SSE2 or NEON, as the compiler has them): a
// routed payload is some kilobytes, and it is read twice, here and in its
// base64 check.
using Block = unsigned char __attribute__((vector_size(16)));

Block load(const char* at) {
  Block block;
  std::memcpy(&block, at, sizeof block);
  return block;
}

bool anyLane(Block lanes) {
  std::uint64_t halves[2];
  std::memcpy(halves, &lanes, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// Whether none of a block's bytes is a control byte, a byte past ASCII or a
// backslash (the quote is looked for apart). A range is one unsigned
// comparison: byte - low wraps past (high - low) below low.
bool plainBlock(Block b) {
  const Block printable = static_cast<Block>(static_cast<Block>(b - 0x20) <= 0x5F);
  return !anyLane(~printable | static_cast<Block>(b == '\\'));
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void skipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
  }
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool atEnd() const { return at_ == text_.size(); }
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  // A string of printable ASCII without escapes, after its opening quote.
  std::optional<std::string_view> plainString() {
    const std::size_t start = at_;
    const void* quote = std::memchr(text_.data() + at_, '"', text_.size() - at_);
    if (quote == nullptr) return std::nullopt;
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(quote) - text_.data());
    // A block at a time: a payload is some kilobytes of them.
    while (at_ + sizeof(Block) <= end && plainBlock(load(text_.data() + at_))) at_ += sizeof(Block);
    while (at_ < end && kPlain[static_cast<unsigned char>(text_[at_])]) ++at_;
    if (at_ != end) return std::nullopt;
    return text_.substr(start, at_++ - start);
  }

  // A JSON number, as RFC 8259 writes it.
  bool number() {
    take('-');
    if (take('0')) {
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

 private:
  bool digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<RouteFields> scanRoute(std::string_view text) {
  Scanner s(text);
  std::optional<std::string_view> type, to, toEndpoint, payload;
  s.skipSpace();
  if (!s.take('{')) return std::nullopt;
  s.skipSpace();
  if (!s.take('}')) {
    for (;;) {
      s.skipSpace();
      if (!s.take('"')) return std::nullopt;
      const auto key = s.plainString();
      if (!key) return std::nullopt;
      s.skipSpace();
      if (!s.take(':')) return std::nullopt;
      s.skipSpace();
      std::optional<std::string_view> value;
      if (s.take('"')) {
        value = s.plainString();
        if (!value) return std::nullopt;
      } else if (!(s.number() || s.literal("true") || s.literal("false") || s.literal("null"))) {
        return std::nullopt;
      }
      // A later key of the same name wins, as in the full reading; one of
      // the four that is no string sends the text there.
      const auto keep = [&](std::optional<std::string_view>& field) {
        field = value;
        return value.has_value();
      };
      if ((*key == "type" && !keep(type)) || (*key == "to" && !keep(to)) ||
          (*key == "toEndpoint" && !keep(toEndpoint)) || (*key == "payload" && !keep(payload))) {
        return std::nullopt;
      }
      s.skipSpace();
      if (s.take('}')) break;
      if (!s.take(',')) return std::nullopt;
    }
  }
  s.skipSpace();
  if (!s.atEnd() || type != "route" || !to || !toEndpoint || !payload) return std::nullopt;
  return RouteFields{*to, *toEndpoint, *payload};
}

}  // namespace hx::relay
