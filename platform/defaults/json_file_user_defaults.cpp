#include "platform/defaults/json_file_user_defaults.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdio>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"

namespace hx {
namespace {

constexpr mode_t fileMode = 0600;
constexpr mode_t folderMode = 0700;
// Damaged files kept side by side ("<name>.damaged", "<name>.damaged.1", …)
// before a start refuses to go on.
constexpr int kKeptCopiesLimit = 100;

std::filesystem::path folderOf(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// The whole file, or nothing when neither it nor its folder exists. Clears
// away what replacements cut short by a crash left beside it.
std::optional<std::string> readExisting(const std::filesystem::path& file) {
  try {
    const Folder folder = Folder::open(folderOf(file));
    folder.removeStaleReplacements(file.filename());
    const Bytes contents = folder.read(file.filename());
    return std::string(contents.begin(), contents.end());
  } catch (const FileError& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw UserDefaultsError(e.what());
  }
}

}  // namespace

JsonFileUserDefaults::JsonFileUserDefaults(std::filesystem::path file) : file_(std::move(file)) {
  const std::optional<std::string> contents = readExisting(file_);
  if (!contents) return;
  try {
    Json parsed = parseJson(*contents);
    if (parsed.is_object()) {
      values_ = std::move(parsed);
      return;
    }
    refusal_ = "the file does not hold a JSON object";
  } catch (const DecodeError& e) {
    refusal_ = std::string("the file is not JSON: ") + e.what();
  }
  // Keep the damaged file for the user instead of letting the next change
  // overwrite it; a copy kept earlier stays too.
  for (int n = 0; n < kKeptCopiesLimit; ++n) {
    std::filesystem::path aside = file_;
    aside += n == 0 ? std::string(".damaged") : ".damaged." + std::to_string(n);
    if (::renameat2(AT_FDCWD, file_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      keptCopy_ = std::move(aside);
      return;
    }
    if (errno != EEXIST)
      throw UserDefaultsError(FileError("cannot move aside the damaged", file_, errno).what());
  }
  throw UserDefaultsError(FileError("cannot move aside the damaged", file_, EEXIST).what());
}

std::optional<std::string> refusedSettingsNotice(const JsonFileUserDefaults& defaults,
                                                 std::string_view program) {
  if (!defaults.refusal()) return std::nullopt;
  std::string notice = std::string(program) + " could not read its settings (" +
                       *defaults.refusal() + ") and started with its defaults.";
  if (defaults.keptCopy()) {
    notice += " The file was kept as " + defaults.keptCopy()->string() +
              ": copy back from it what you need.";
  }
  return notice;
}

std::optional<Json> JsonFileUserDefaults::member(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

std::optional<Bytes> JsonFileUserDefaults::data(std::string_view key) const {
  const std::optional<Json> value = member(key);
  if (!value || !value->is_object() || value->size() != 1) return std::nullopt;
  const auto it = value->find("data");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return base64Decode(it->get_ref<const std::string&>());
}

std::optional<std::string> JsonFileUserDefaults::string(std::string_view key) const {
  const std::optional<Json> value = member(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::int64_t> JsonFileUserDefaults::integer(std::string_view key) const {
  const std::optional<Json> value = member(key);
  if (!value || !value->is_number_integer()) return std::nullopt;
  try {
    return fromJson<std::int64_t>(*value);
  } catch (const DecodeError&) {
    return std::nullopt;  // beyond 64 signed bits
  }
}

std::optional<bool> JsonFileUserDefaults::boolean(std::string_view key) const {
  const std::optional<Json> value = member(key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

void JsonFileUserDefaults::setData(std::string_view key, const Bytes& value) {
  change(key, Json{{"data", base64Encode(value)}});
}

void JsonFileUserDefaults::setString(std::string_view key, std::string_view value) {
  // Written out, it would read back with U+FFFD in place of its bad bytes.
  if (!Unicode::isValidUtf8(value)) throw UserDefaultsError("the value of " + std::string(key) + " is not UTF-8");
  change(key, Json(std::string(value)));
}

void JsonFileUserDefaults::setInteger(std::string_view key, std::int64_t value) {
  change(key, Json(value));
}

void JsonFileUserDefaults::setBoolean(std::string_view key, bool value) {
  change(key, Json(value));
}

void JsonFileUserDefaults::remove(std::string_view key) { change(key, std::nullopt); }

void JsonFileUserDefaults::change(std::string_view key, std::optional<Json> value) {
  if (!Unicode::isValidUtf8(key)) throw UserDefaultsError("a key that is not UTF-8 cannot be stored");
  std::lock_guard lock(mutex_);
  Json next = values_;
  if (value) {
    next[std::string(key)] = std::move(*value);
  } else {
    next.erase(std::string(key));
  }
  std::string text;
  try {
    text = dumpJson(next);
  } catch (const std::exception& e) {
    throw UserDefaultsError("cannot encode the value of " + std::string(key) + ": " + e.what());
  }
  try {
    createFolders(folderOf(file_), folderMode);
    replaceFile(file_, bytesOf(text), fileMode);
  } catch (const FileError& e) {
    throw UserDefaultsError(e.what());
  }
  values_ = std::move(next);
}

}  // namespace hx
