#include "core/protocol/clipboard_content.h"

#include <set>

#include "core/codec/json_codec.h"
#include "core/codec/property_list.h"
#include "core/codec/unicode_text.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/protocol_limits.h"

namespace hx {
namespace {

bool validName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.size() <= ClipboardContent::maximumNameBytes &&
         name.find_first_of("/\\:") == std::string::npos && Unicode::isValidUtf8(name) &&
         !Unicode::containsControlOrFormat(name);
}

// Names that differ only in letter case or composition would land on the same
// file on a case-insensitive volume, so they may not travel together.
std::string nameKey(const std::string& name) {
  return Unicode::lowercased(Unicode::composed(name));
}

void validateFiles(const ClipboardContent::Files& files) {
  if (files.empty() || files.size() > ClipboardContent::maximumFileCount) {
    throw ConnectionFault::invalidMessage();
  }
  std::set<std::string> keys;
  std::uint64_t total = 0;
  for (const ClipboardFile& file : files) {
    if (!validName(file.name)) throw ConnectionFault::invalidMessage();
    if (!keys.insert(nameKey(file.name)).second) throw ConnectionFault::invalidMessage();
    total += file.data.size();
    if (total > static_cast<std::uint64_t>(ProtocolLimits::clipboardFileBytes)) {
      throw ConnectionFault::unavailable("Up to 64 files, 32 MiB total.");
    }
  }
}

// Bounds for reading a peer's file list. A list of 64 files takes 1 + 64 * 5
// values (array; per file a dictionary, two keys, two values) and three levels
// (array, dictionary, name or data); the rest leaves room for keys we do not read.
constexpr PropertyListLimits fileListLimits{
    .bytes = ProtocolLimits::clipboardTransferBytes,
    .depth = 8,
    .objects = 4096,
    .contentBytes = ProtocolLimits::clipboardTransferBytes,
};

[[noreturn]] void notAFileList(const std::string& why) {
  throw PropertyListError("clipboard files: " + why);
}

ClipboardContent::Files filesFromList(const PropertyList& list) {
  const auto* array = list.get<PropertyList::Array>();
  if (array == nullptr) notAFileList("the top object is not an array");
  ClipboardContent::Files files;
  files.reserve(array->size());
  for (const PropertyList& item : *array) {
    const PropertyList* name = item.find("name");
    const PropertyList* data = item.find("data");
    if (name == nullptr || name->get<std::string>() == nullptr) {
      notAFileList("an entry without a \"name\" string");
    }
    if (data == nullptr || data->get<Bytes>() == nullptr) {
      notAFileList("an entry without \"data\" bytes");
    }
    files.emplace_back(*name->get<std::string>(), *data->get<Bytes>());
  }
  return files;
}

}  // namespace

Json ClipboardFile::toJson() const {
  return JsonObjectWriter().put("name", name).put("data", data).take();
}

ClipboardFile ClipboardFile::fromJson(const Json& json) {
  JsonObjectReader r(json, "ClipboardFile");
  return ClipboardFile(r.required<std::string>("name"), r.required<Bytes>("data"));
}

void ClipboardContent::validate() const {
  if (const auto* files = asFiles()) return validateFiles(*files);
  const std::string& text = *asText();
  if (text.size() > static_cast<std::size_t>(ProtocolLimits::clipboardBytes)) {
    throw ConnectionFault::oversizedMessage();
  }
  if (!Unicode::isValidUtf8(text)) throw ConnectionFault::invalidMessage();
}

Bytes ClipboardContent::transferPayload() const {
  if (const auto* text = asText()) return Bytes(text->begin(), text->end());
  PropertyList::Array array;
  for (const ClipboardFile& file : *asFiles()) {
    array.push_back({PropertyList::Dictionary{{"name", {file.name}}, {"data", {file.data}}}});
  }
  return encodeBinaryPropertyList({std::move(array)});
}

ClipboardContent ClipboardContent::fromTransferPayload(std::span<const std::uint8_t> payload,
                                                       bool files) {
  if (files) {
    // A list that does not read as files fails with the property-list
    // decoder's own error; only text that is not UTF-8 is "Invalid message.".
    return ClipboardContent::files(filesFromList(decodeBinaryPropertyList(payload, fileListLimits)));
  }
  std::string text(payload.begin(), payload.end());
  if (!Unicode::isValidUtf8(text)) throw ConnectionFault::invalidMessage();
  return ClipboardContent::text(std::move(text));
}

}  // namespace hx
