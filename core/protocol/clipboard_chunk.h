#pragma once

#include <cstdint>
#include <optional>

#include "core/base/bytes.h"
#include "core/codec/json_fwd.h"
#include "core/codec/uuid.h"

namespace hx {

// One piece of a clipboard transfer; every chunk of a transfer carries its
// `id`. The record checks nothing itself: the limits on `index`, `count` and
// the size of `data`, and what the joined bytes mean, belong to the
// ClipboardAssembler.
struct ClipboardChunk {
  // True for a transfer of files; absent for text, and false reads like absent.
  std::optional<bool> files;
  Uuid id;
  std::int64_t index = 0;
  std::int64_t count = 0;
  Bytes data;

  ClipboardChunk() = default;
  ClipboardChunk(Uuid id, std::int64_t index, std::int64_t count, Bytes data,
                 std::optional<bool> files = std::nullopt)
      : files(files), id(id), index(index), count(count), data(std::move(data)) {}

  bool carriesFiles() const { return files.value_or(false); }

  Json toJson() const;
  static ClipboardChunk fromJson(const Json& json);
  friend bool operator==(const ClipboardChunk&, const ClipboardChunk&) = default;
};

}  // namespace hx
