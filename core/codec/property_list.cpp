#include "core/codec/property_list.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/base/big_endian.h"
#include "core/codec/unicode_text.h"

namespace hx {
namespace {

[[noreturn]] void refuse(const std::string& why) {
  throw PropertyListError("binary property list: " + why);
}

// The layout of "bplist00": a header, the objects, a table with the offset of
// every object, then a 32-byte trailer that says how wide offsets and object
// references are, how many objects there are, which is the top one and where
// the table starts.
constexpr std::string_view magic = "bplist00";
constexpr std::size_t trailerBytes = 32;

// Object kinds by the high nibble of their marker byte.
enum Kind : std::uint8_t {
  integerKind = 0x1,
  dataKind = 0x4,
  asciiStringKind = 0x5,
  utf16StringKind = 0x6,
  arrayKind = 0xA,
  dictionaryKind = 0xD,
};

std::uint64_t bigEndian(const std::uint8_t* p, std::size_t width) {
  return readBigEndian(ByteView(p, width));
}

// Walks the object graph of an encoded list as the reader will expand it,
// without building anything, and refuses it when it is malformed or would cost
// more than the limits allow. libplist reads only lists that passed, so a peer
// cannot make it recurse without bound, allocate for counts the bytes cannot
// hold, read outside the buffer or expand shared objects into a huge tree.
class StructureCheck {
 public:
  StructureCheck(std::span<const std::uint8_t> bytes, const PropertyListLimits& limits)
      : bytes_(bytes), limits_(limits) {}

  void run() {
    if (bytes_.size() > limits_.bytes) {
      refuse("larger than " + std::to_string(limits_.bytes) + " bytes");
    }
    if (bytes_.size() < magic.size() + 1 + 1 + trailerBytes ||
        std::memcmp(bytes_.data(), magic.data(), magic.size()) != 0) {
      refuse("no bplist00 header and trailer");
    }
    const std::uint8_t* trailer = bytes_.data() + bytes_.size() - trailerBytes;
    offsetWidth_ = trailer[6];
    referenceWidth_ = trailer[7];
    objectCount_ = bigEndian(trailer + 8, 8);
    const std::uint64_t top = bigEndian(trailer + 16, 8);
    table_ = bigEndian(trailer + 24, 8);
    const std::uint64_t tableEnd = bytes_.size() - trailerBytes;
    if (offsetWidth_ < 1 || offsetWidth_ > 8 || referenceWidth_ < 1 || referenceWidth_ > 8) {
      refuse("offset or reference width out of range");
    }
    if (objectCount_ == 0 || top >= objectCount_) refuse("no top object");
    if (table_ < magic.size() || table_ > tableEnd ||
        objectCount_ > (tableEnd - table_) / offsetWidth_) {
      refuse("offset table outside the list");
    }
    // Values are counted when they are queued, so the queue stays within the limit too.
    countValues(1);
    pending_.push_back({top, 1});
    while (!pending_.empty()) {
      const Pending next = pending_.back();
      pending_.pop_back();
      visit(next);
    }
  }

 private:
  struct Pending {
    std::uint64_t object;
    std::size_t depth;
  };

  void visit(const Pending& p) {
    if (p.depth > limits_.depth) {
      refuse("nested deeper than " + std::to_string(limits_.depth) + " levels");
    }
    const std::uint64_t offset =
        bigEndian(bytes_.data() + table_ + p.object * offsetWidth_, offsetWidth_);
    // Objects lie between the header and the offset table.
    if (offset < magic.size() || offset >= table_) refuse("object offset outside the list");
    std::uint64_t at = offset;
    const std::uint8_t marker = bytes_[at++];
    const auto kind = static_cast<std::uint8_t>(marker >> 4);
    std::uint64_t length = marker & 0x0F;
    if (length == 0x0F) length = extendedLength(at);
    const std::uint64_t room = table_ - at;
    switch (kind) {
      case dataKind:
      case asciiStringKind:
        if (length > room) refuse("object runs past its end");
        if (kind == asciiStringKind && std::memchr(bytes_.data() + at, 0, length) != nullptr) {
          refuse("text holds a NUL character");
        }
        spendContent(length);
        break;
      case utf16StringKind:
        if (length > room / 2) refuse("object runs past its end");
        checkUtf16(bytes_.data() + at, length);
        spendContent(2 * length);
        break;
      case arrayKind:
      case dictionaryKind: {
        const std::uint64_t perEntry = kind == dictionaryKind ? 2 : 1;
        if (length > room / referenceWidth_ / perEntry) refuse("count runs past the list's end");
        const std::uint64_t references = length * perEntry;
        countValues(references);
        for (std::uint64_t i = 0; i < references; ++i) {
          const std::uint64_t ref =
              bigEndian(bytes_.data() + at + i * referenceWidth_, referenceWidth_);
          if (ref >= objectCount_) refuse("reference to a missing object");
          pending_.push_back({ref, p.depth + 1});
        }
        break;
      }
      default:
        refuse("unsupported object kind " + std::to_string(kind));
    }
  }

  // libplist would drop an unpaired surrogate and cut the text at a NUL without
  // a word; refusing keeps every text exactly as the peer wrote it.
  static void checkUtf16(const std::uint8_t* units, std::uint64_t length) {
    for (std::uint64_t i = 0; i < length; ++i) {
      const auto unit = static_cast<std::uint16_t>(bigEndian(units + 2 * i, 2));
      if (unit == 0) refuse("text holds a NUL character");
      if (unit >= 0xDC00 && unit <= 0xDFFF) refuse("text is not valid UTF-16");
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const auto next = i + 1 < length ? bigEndian(units + 2 * (i + 1), 2) : 0;
        if (next < 0xDC00 || next > 0xDFFF) refuse("text is not valid UTF-16");
        ++i;
      }
    }
  }

  // A length of 15 or more follows the marker as an integer object.
  std::uint64_t extendedLength(std::uint64_t& at) const {
    if (at >= table_) refuse("object runs past its end");
    const std::uint8_t marker = bytes_[at++];
    if ((marker >> 4) != integerKind || (marker & 0x0F) > 3) refuse("malformed length");
    const std::size_t width = std::size_t{1} << (marker & 0x0F);
    if (width > table_ - at) refuse("object runs past its end");
    const std::uint64_t length = bigEndian(bytes_.data() + at, width);
    at += width;
    return length;
  }

  // Counts `n` more values of the expanded tree.
  void countValues(std::uint64_t n) {
    if (n > limits_.objects - objects_) {
      refuse("more than " + std::to_string(limits_.objects) + " values");
    }
    objects_ += n;
  }

  void spendContent(std::uint64_t n) {
    if (n > limits_.contentBytes - content_) {
      refuse("more than " + std::to_string(limits_.contentBytes) + " bytes of text and data");
    }
    content_ += n;
  }

  std::span<const std::uint8_t> bytes_;
  const PropertyListLimits& limits_;
  std::size_t offsetWidth_ = 0;
  std::size_t referenceWidth_ = 0;
  std::uint64_t objectCount_ = 0;
  std::uint64_t table_ = 0;
  std::vector<Pending> pending_;
  std::size_t objects_ = 0;
  std::size_t content_ = 0;
};

struct NodeFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeFree>;

// libplist hands out copies made with malloc.
struct MallocFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Malloced = std::unique_ptr<T, MallocFree>;

std::string checkedText(const char* text) {
  std::string out = text != nullptr ? text : "";
  if (!Unicode::isValidUtf8(out)) refuse("text is not valid UTF-8");
  return out;
}

PropertyList fromNode(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* raw = nullptr;
      plist_get_string_val(node, &raw);
      const Malloced<char> text(raw);
      return {checkedText(raw)};
    }
    case PLIST_DATA: {
      char* raw = nullptr;
      std::uint64_t length = 0;
      plist_get_data_val(node, &raw, &length);
      const Malloced<char> data(raw);
      const auto* begin = reinterpret_cast<const std::uint8_t*>(raw);
      return {Bytes(begin, begin + (raw != nullptr ? length : 0))};
    }
    case PLIST_ARRAY: {
      PropertyList::Array array;
      const std::uint32_t size = plist_array_get_size(node);
      array.reserve(size);
      for (std::uint32_t i = 0; i < size; ++i) {
        array.push_back(fromNode(plist_array_get_item(node, i)));
      }
      return {std::move(array)};
    }
    case PLIST_DICT: {
      PropertyList::Dictionary dictionary;
      plist_dict_iter rawIterator = nullptr;
      plist_dict_new_iter(node, &rawIterator);
      const Malloced<void> iterator(rawIterator);
      while (true) {
        char* rawKey = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, rawIterator, &rawKey, &value);
        const Malloced<char> key(rawKey);
        if (value == nullptr) break;
        std::string name = checkedText(rawKey);
        const bool repeated = std::any_of(dictionary.begin(), dictionary.end(),
                                          [&](const auto& entry) { return entry.key == name; });
        if (repeated) refuse("dictionary repeats the key \"" + name + "\"");
        dictionary.push_back({std::move(name), fromNode(value)});
      }
      return {std::move(dictionary)};
    }
    default:
      refuse("unsupported object kind");
  }
}

const char* encodableText(const std::string& text) {
  if (text.find('\0') != std::string::npos) refuse("text holds a NUL character");
  if (!Unicode::isValidUtf8(text)) refuse("text is not valid UTF-8");
  return text.c_str();
}

Node toNode(const PropertyList& list) {
  if (const auto* text = list.get<std::string>()) {
    return Node(plist_new_string(encodableText(*text)));
  }
  if (const auto* data = list.get<Bytes>()) {
    return Node(plist_new_data(reinterpret_cast<const char*>(data->data()), data->size()));
  }
  if (const auto* array = list.get<PropertyList::Array>()) {
    Node node(plist_new_array());
    for (const PropertyList& item : *array)
      plist_array_append_item(node.get(), toNode(item).release());
    return node;
  }
  Node node(plist_new_dict());
  for (const auto& [key, item] : std::get<PropertyList::Dictionary>(list.value)) {
    const char* name = encodableText(key);
    if (plist_dict_get_item(node.get(), name) != nullptr) {
      refuse("dictionary repeats the key \"" + key + "\"");
    }
    plist_dict_set_item(node.get(), name, toNode(item).release());
  }
  return node;
}

}  // namespace

const PropertyList* PropertyList::find(std::string_view key) const {
  const auto* dictionary = get<Dictionary>();
  if (dictionary == nullptr) return nullptr;
  for (const auto& [name, item] : *dictionary) {
    if (name == key) return &item;
  }
  return nullptr;
}

Bytes encodeBinaryPropertyList(const PropertyList& list) {
  const Node root = toNode(list);
  char* raw = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root.get(), &raw, &length);
  if (raw == nullptr) refuse("libplist could not write the list");
  const auto* begin = reinterpret_cast<const std::uint8_t*>(raw);
  Bytes out(begin, begin + length);
  plist_to_bin_free(raw);
  return out;
}

PropertyList decodeBinaryPropertyList(std::span<const std::uint8_t> bytes,
                                      const PropertyListLimits& limits) {
  StructureCheck(bytes, limits).run();
  plist_t raw = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::uint32_t>(bytes.size()), &raw);
  const Node root(raw);
  if (!root) refuse("libplist could not read the list");
  return fromNode(root.get());
}

}  // namespace hx
