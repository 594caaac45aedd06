#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/base/bytes.h"
#include "core/codec/json_fwd.h"
#include "core/codec/payload_cases.h"

namespace hx {

// One frame of a clipboard file stream. The sender announces the names, sends
// each file as `File` followed by its bytes, asks for receipts with
// `Checkpoint`, ends with `Finish` or gives up with `Cancel`. The JSON form is
// an object with one key naming the case, whose value holds the payload under
// "_0", "_1" and "downloads", all required.
struct ClipboardStreamFrame : PayloadCases<ClipboardStreamFrame> {
  struct Start {
    std::vector<std::string> names;
    // Save the files in the receiver's Downloads folder instead of its clipboard.
    bool downloads = false;
    friend bool operator==(const Start&, const Start&) = default;
  };
  struct File {
    std::string name;
    std::uint64_t size = 0;
    friend bool operator==(const File&, const File&) = default;
  };
  struct Bytes {
    hx::Bytes data;
    friend bool operator==(const Bytes&, const Bytes&) = default;
  };
  struct Checkpoint {
    std::int64_t serial = 0;
    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
  };
  struct Finish {
    std::int64_t serial = 0;
    friend bool operator==(const Finish&, const Finish&) = default;
  };
  struct Cancel {
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };

  // In the declaration order of the protocol.
  using Case = std::variant<Start, File, Bytes, Checkpoint, Finish, Cancel>;
  static constexpr std::array<std::string_view, std::variant_size_v<Case>> caseNames{
      "start", "file", "bytes", "checkpoint", "finish", "cancel"};

  Case value;

  // Written out: clang cannot default it while the nested cases are incomplete.
  ClipboardStreamFrame() : value(Start{}) {}
  // From any case: `ClipboardStreamFrame f = ClipboardStreamFrame::Finish{2};`
  template <class C>
  requires(!std::same_as<std::remove_cvref_t<C>, ClipboardStreamFrame> &&
           std::is_constructible_v<Case, C&&>) ClipboardStreamFrame(C&& c)
      : value(std::forward<C>(c)) {}

  Json toJson() const;
  static ClipboardStreamFrame fromJson(const Json& json);
  friend bool operator==(const ClipboardStreamFrame&, const ClipboardStreamFrame&) = default;
};

}  // namespace hx
