#pragma once

// Collects the log entries written while it exists (from any thread) instead
// of letting them reach standard error.

#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/log.h"

namespace hx::test {

class LogCapture {
 public:
  struct Line {
    LogLevel level;
    std::string category;
    std::string message;
  };

  explicit LogCapture(LogLevel minimum = LogLevel::debug) {
    setLogLevel(minimum);
    previous_ = setLogSink([this](const LogEntry& entry) {
      std::lock_guard lock(mutex_);
      lines_.push_back({entry.level, std::string(entry.category), std::string(entry.message)});
    });
  }
  ~LogCapture() {
    setLogSink(std::move(previous_));
    setLogLevel(LogLevel::info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Whether some entry at `level` or above contains `text`.
  bool contains(const std::string& text, LogLevel level = LogLevel::debug) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.level >= level && line.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  LogSink previous_;
};

}  // namespace hx::test
