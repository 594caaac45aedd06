#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/bytes.h"
#include "core/codec/base64.h"
#include "core/codec/codec_error.h"
#include "core/codec/json_fwd.h"

namespace hx {

// A value of a property list, in the kinds Halvix exchanges: text, bytes,
// arrays and dictionaries. Dictionaries keep their keys in stored order.
struct PropertyList {
  struct Entry;
  using Array = std::vector<PropertyList>;
  using Dictionary = std::vector<Entry>;

  std::variant<std::string, Bytes, Array, Dictionary> value;

  // The value of `key` when this is a dictionary holding it, else null.
  const PropertyList* find(std::string_view key) const;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const PropertyList&, const PropertyList&) = default;
};

struct PropertyList::Entry {
  std::string key;
  PropertyList value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// A binary property list that cannot be read or written.
class PropertyListError : public DecodeError {
 public:
  using DecodeError::DecodeError;
};

// What a reader is prepared to spend on one binary property list. Objects that
// a list refers to more than once count once per reference, so a small list
// cannot expand into a huge value.
struct PropertyListLimits {
  std::size_t bytes = 0;         // size of the encoded list
  std::size_t depth = 0;         // nesting levels; the top object is level 1
  std::size_t objects = 0;       // values in the decoded tree
  std::size_t contentBytes = 0;  // encoded bytes of all strings and data in the tree
};

// The binary property-list form ("bplist00"). Text must be valid UTF-8 without
// NUL characters. Throws PropertyListError.
Bytes encodeBinaryPropertyList(const PropertyList& list);

// Reads a binary property list. Anything malformed, of another kind than the
// four above, or beyond the limits fails with PropertyListError before more
// than the limits allow is spent on it.
PropertyList decodeBinaryPropertyList(std::span<const std::uint8_t> bytes,
                                      const PropertyListLimits& limits);

}  // namespace hx
