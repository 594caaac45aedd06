#include "core/chat/chat_packet_assembler.h"

#include <string_view>

#include "core/chat/chat_packet_kinds.h"
#include "core/codec/json_codec.h"

namespace hx {
namespace {

constexpr auto kMaxPacket = static_cast<std::int64_t>(ChatPacketFragment::maxPacketBytes);
constexpr auto kMaxChunk = static_cast<std::int64_t>(ChatPacketFragment::maxChunkBytes);

}  // namespace

std::vector<ChatPacket> workspaceParts(ByteView innerPacket) {
  std::vector<ChatPacket> parts;
  const std::size_t total = innerPacket.size();
  if (total == 0 || total > ChatPacketFragment::maxPacketBytes) return parts;
  const Uuid request = Uuid::random();
  for (std::size_t offset = 0; offset < total; offset += ChatPacketFragment::maxChunkBytes) {
    const ByteView piece =
        innerPacket.subspan(offset, std::min(ChatPacketFragment::maxChunkBytes, total - offset));
    parts.push_back(ChatPacket{
        .kind = "workspacePart",
        .request = request,
        .fragment = ChatPacketFragment{.offset = static_cast<std::int64_t>(offset),
                                       .total = static_cast<std::int64_t>(total),
                                       .bytes = Bytes(piece.begin(), piece.end())},
    });
  }
  return parts;
}

std::optional<ChatPacket> ChatPacketAssembler::ingest(const ChatPacket& packet, MonotonicTime now) {
  if (!packet.fragment) return std::nullopt;
  const ChatPacketFragment& fragment = *packet.fragment;

  std::erase_if(partials_, [&](const auto& entry) { return now - entry.second.updated >= expiry; });

  Partial partial;
  if (auto held = partials_.extract(packet.request)) {
    partial = std::move(held.mapped());
  } else {
    partial = Partial{.total = fragment.total, .updated = now};
  }

  const auto held = static_cast<std::int64_t>(partial.bytes.size());
  const auto pieceSize = static_cast<std::int64_t>(fragment.bytes.size());
  const bool refused = partials_.size() > maxPartials - 1 || fragment.total < 1 ||
                       fragment.total > kMaxPacket || fragment.total != partial.total ||
                       fragment.offset != held || pieceSize < 1 || pieceSize > kMaxChunk ||
                       fragment.total - fragment.offset < pieceSize;
  if (refused) return std::nullopt;

  partial.bytes.insert(partial.bytes.end(), fragment.bytes.begin(), fragment.bytes.end());
  if (static_cast<std::int64_t>(partial.bytes.size()) < partial.total) {
    partial.updated = now;
    partials_.emplace(packet.request, std::move(partial));
    return std::nullopt;
  }

  std::optional<ChatPacket> inner;
  try {
    inner = decodeJson<ChatPacket>(std::string_view(
        reinterpret_cast<const char*>(partial.bytes.data()), partial.bytes.size()));
  } catch (const DecodeError&) {
    return std::nullopt;
  }
  if (!chat_kind::contains(chat_kind::workspaceResults, inner->kind)) return std::nullopt;
  return inner;
}

}  // namespace hx
