#pragma once

// Which threads the broker keeps live and for whom: rooms retain a thread
// (counted, with the folder it was opened in, for re-subscribing after a
// reconnect), and threads another client runs on the shared app-server are
// attached on its behalf. Only the bookkeeping: subscribing and letting go
// is the broker's.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace hx {

class CodexThreadRetention {
 public:
  using Retained = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // Counts one more retain; a given folder replaces the stored one. Gives
  // the folder the thread is known in now.
  std::optional<std::string> retain(const std::string& threadID, const std::optional<std::string>& cwd);
  // Counts one retain less; true when that was the last one, which forgets
  // the thread's folder. False for a thread not retained.
  bool release(const std::string& threadID);
  // Forgets the thread's retains and folder at once.
  void forget(const std::string& threadID);
  // How many times the thread is retained (0: not).
  std::int64_t count(const std::string& threadID) const;
  bool isRetained(const std::string& threadID) const { return count(threadID) > 0; }
  bool empty() const { return counts_.empty(); }
  // Every retained thread with its folder.
  Retained retained() const;

  // Threads subscribed on the shared app-server on another client's behalf.
  void attachExternal(const std::string& threadID) { external_.insert(threadID); }
  void detachExternal(const std::string& threadID) { external_.erase(threadID); }
  void detachAllExternal() { external_.clear(); }
  bool isExternal(const std::string& threadID) const { return external_.contains(threadID); }
  const std::unordered_set<std::string>& external() const { return external_; }

  void clear();

 private:
  std::unordered_map<std::string, std::int64_t> counts_;
  std::unordered_map<std::string, std::string> cwds_;
  std::unordered_set<std::string> external_;
};

}  // namespace hx
