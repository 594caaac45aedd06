#include "host/codex/broker/codex_thread_retention.h"

namespace hx {

std::optional<std::string> CodexThreadRetention::retain(const std::string& threadID,
                                                        const std::optional<std::string>& cwd) {
  ++counts_[threadID];
  if (cwd) {
    cwds_.insert_or_assign(threadID, *cwd);
    return cwd;
  }
  const auto stored = cwds_.find(threadID);
  return stored != cwds_.end() ? std::optional<std::string>(stored->second) : std::nullopt;
}

bool CodexThreadRetention::release(const std::string& threadID) {
  const auto found = counts_.find(threadID);
  if (found == counts_.end()) return false;
  if (found->second >= 2) {
    --found->second;
    return false;
  }
  counts_.erase(found);
  cwds_.erase(threadID);
  return true;
}

void CodexThreadRetention::forget(const std::string& threadID) {
  counts_.erase(threadID);
  cwds_.erase(threadID);
}

std::int64_t CodexThreadRetention::count(const std::string& threadID) const {
  const auto found = counts_.find(threadID);
  return found == counts_.end() ? 0 : found->second;
}

CodexThreadRetention::Retained CodexThreadRetention::retained() const {
  Retained out;
  for (const auto& [threadID, count] : counts_) {
    const auto cwd = cwds_.find(threadID);
    out.emplace_back(threadID, cwd == cwds_.end() ? std::nullopt : std::optional<std::string>(cwd->second));
  }
  return out;
}

void CodexThreadRetention::clear() {
  counts_.clear();
  cwds_.clear();
  external_.clear();
}

}  // namespace hx
