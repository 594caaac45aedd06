#pragma once

// The host's log: one line per event, saying what happened or failed and with
// which input. Lines go to standard error, or to the systemd journal when the
// process runs as a systemd unit whose standard error is the journal
// (JOURNAL_STREAM).
//
// Never log a secret: no token, key, password, pairing code, sealed or opened
// message body, clipboard or terminal content. Log identifiers, sizes, kinds
// and error texts instead.

#include <functional>
#include <string>
#include <string_view>

namespace hx {

enum class LogLevel { debug, info, warning, error };

std::string_view toString(LogLevel level);

struct LogEntry {
  LogLevel level;
  std::string_view category;
  std::string_view message;
};

// Where entries go; safe to call from any thread. Replacing the sink (tests
// capture entries this way) returns the previous one; an empty sink restores
// the default one.
using LogSink = std::function<void(const LogEntry&)>;
LogSink setLogSink(LogSink sink);

// Entries below `minimum` are dropped before they reach the sink (default:
// info).
void setLogLevel(LogLevel minimum);
bool logEnabled(LogLevel level);

// A component's logger:
//   static const Logger log("relay");
//   log.warning("connection to " + host + " failed: " + error.what());
class Logger {
 public:
  explicit Logger(std::string category) : category_(std::move(category)) {}

  void debug(std::string_view message) const { write(LogLevel::debug, message); }
  void info(std::string_view message) const { write(LogLevel::info, message); }
  void warning(std::string_view message) const { write(LogLevel::warning, message); }
  void error(std::string_view message) const { write(LogLevel::error, message); }
  void write(LogLevel level, std::string_view message) const;

  const std::string& category() const { return category_; }

 private:
  std::string category_;
};

}  // namespace hx
