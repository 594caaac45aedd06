#pragma once

// A map that iterates in the order its keys were first inserted, with
// constant-time look-up; entries stay where they are (references to them
// survive later insertions and removals of other keys). The broker keeps its
// threads and pending approvals in it, so that runs of events over them come
// out in a fixed order.

#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

namespace hx {

template <class K, class V, class Hash = std::hash<K>>
class InsertionOrderedMap {
 public:
  using Entry = std::pair<const K, V>;
  using iterator = typename std::list<Entry>::iterator;
  using const_iterator = typename std::list<Entry>::const_iterator;

  V* find(const K& key) {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  const V* find(const K& key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  bool contains(const K& key) const { return index_.contains(key); }

  // The entry under `key`, made from `args` (at the end) when there is none;
  // true when it was made.
  template <class... Args>
  std::pair<V&, bool> tryEmplace(const K& key, Args&&... args) {
    if (V* found = find(key)) return {*found, false};
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    index_.emplace(key, std::prev(entries_.end()));
    return {entries_.back().second, true};
  }

  bool erase(const K& key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return false;
    entries_.erase(it->second);
    index_.erase(it);
    return true;
  }

  void clear() {
    index_.clear();
    entries_.clear();
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  std::list<Entry> entries_;
  std::unordered_map<K, iterator, Hash> index_;
};

}  // namespace hx
