#include "platform/defaults/json_file_user_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/files/atomic_file.h"

namespace hx {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

std::string describe(int error) { return std::generic_category().message(error); }

// The whole file, or nothing when it does not exist.
std::optional<std::string> readExisting(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw UserDefaultsError("cannot open " + file.string() + ": " + describe(errno));
  }
  std::string contents;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw UserDefaultsError("cannot read " + file.string() + ": " + describe(error));
    }
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return contents;
}

void ensureFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) {
    throw UserDefaultsError("cannot create " + folder.string() + ": " + describe(errno));
  }
}

}  // namespace

JsonFileUserDefaults::JsonFileUserDefaults(std::filesystem::path file) : file_(std::move(file)) {
  removeStaleReplacements(file_);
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
  // overwrite it.
  std::filesystem::path aside = file_;
  aside += ".damaged";
  if (::rename(file_.c_str(), aside.c_str()) != 0) {
    throw UserDefaultsError("cannot move the damaged " + file_.string() + " aside: " +
                            describe(errno));
  }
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
    ensureFolder(file_.parent_path());
    replaceFileAtomically(file_, text, kFileMode);
  } catch (const std::system_error& e) {
    throw UserDefaultsError(e.what());
  }
  values_ = std::move(next);
}

}  // namespace hx
