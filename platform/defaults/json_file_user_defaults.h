#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/user_defaults.h"
#include "core/codec/json_codec.h"

namespace hx {

// User defaults kept as one JSON object in a file of the data folder, one
// member per key: strings, integers and booleans as themselves, data as
// {"data": "<base64>"}. Every change rewrites the whole file atomically, so a
// crash leaves either the old or the new file.
//
// One object owns the file (the host's single-instance lease keeps a second
// process away); share that object, it is safe to use from several threads.
//
// A file that is not a JSON object is refused: it is moved aside to
// "<name>.damaged" (".damaged.1" and on when that is taken) for the user to
// recover from, and the store starts empty.
// A member whose value has no known form reads as nothing, and is written back
// unchanged, so other keys and newer versions' values survive.
class JsonFileUserDefaults final : public UserDefaults {
 public:
  // The file name in the data folder.
  static constexpr std::string_view fileName = "user-defaults.json";

  // Reads `file`, creating nothing yet. Throws UserDefaultsError when the file
  // exists but cannot be read, or is damaged and cannot be moved aside.
  explicit JsonFileUserDefaults(std::filesystem::path file);

  // Why the file found at start was refused; nothing when it was read or absent.
  const std::optional<std::string>& refusal() const { return refusal_; }
  // Where the refused file was kept ("<file>.damaged"); nothing when none was.
  const std::optional<std::filesystem::path>& keptCopy() const { return keptCopy_; }

  std::optional<Bytes> data(std::string_view key) const override;
  std::optional<std::string> string(std::string_view key) const override;
  std::optional<std::int64_t> integer(std::string_view key) const override;
  std::optional<bool> boolean(std::string_view key) const override;

  void setData(std::string_view key, const Bytes& value) override;
  void setString(std::string_view key, std::string_view value) override;
  void setInteger(std::string_view key, std::int64_t value) override;
  void setBoolean(std::string_view key, bool value) override;
  void remove(std::string_view key) override;

 private:
  std::optional<Json> member(std::string_view key) const;
  void change(std::string_view key, std::optional<Json> value);

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  Json values_ = Json::object();
  std::optional<std::string> refusal_;
  std::optional<std::filesystem::path> keptCopy_;
};

// What a program tells the person, once, when the file it found was refused:
// why, and where it was kept; nothing when it was read. `program` names the
// program ("Halvix Host").
std::optional<std::string> refusedSettingsNotice(const JsonFileUserDefaults& defaults,
                                                 std::string_view program);

}  // namespace hx
