#include "platform/runtime/log.h"

#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace hx {

namespace {

int journalPriority(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return LOG_DEBUG;
    case LogLevel::info: return LOG_INFO;
    case LogLevel::warning: return LOG_WARNING;
    case LogLevel::error: return LOG_ERR;
  }
  return LOG_INFO;
}

// systemd sets JOURNAL_STREAM to "<device>:<inode>" of the stream it connects
// to standard error; when it still is ours, entries go to the journal with
// their priority and category instead of as plain text.
bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return st.st_dev == device && st.st_ino == inode;
}

// One line per event: a message's own line breaks and control characters
// are written as escapes, so nothing a peer sends can forge a line.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

void writeToStderr(const LogEntry& entry) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  ::gmtime_r(&now.tv_sec, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(now.tv_nsec / 1'000'000));
  std::string line = stamp;
  line += ' ';
  line += toString(entry.level);
  line += ' ';
  appendEscaped(line, entry.category);
  line += ": ";
  appendEscaped(line, entry.message);
  line += '\n';
  // One write per line keeps lines of different threads whole.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

void writeToJournal(const LogEntry& entry) {
  std::string message;
  appendEscaped(message, entry.message);
  const std::string category(entry.category);
  sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", journalPriority(entry.level),
                  "HALVIX_CATEGORY=%s", category.c_str(), "SYSLOG_IDENTIFIER=halvix", nullptr);
}

void defaultSink(const LogEntry& entry) {
  static const bool journal = stderrIsJournal();
  if (journal) {
    writeToJournal(entry);
  } else {
    writeToStderr(entry);
  }
}

std::mutex sinkMutex;
std::shared_ptr<const LogSink> currentSink;  // null: the default one
std::atomic<int> minimumLevel{static_cast<int>(LogLevel::info)};

}  // namespace

std::string_view toString(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
  }
  return "info";
}

LogSink setLogSink(LogSink sink) {
  auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sinkMutex);
  auto previous = std::exchange(currentSink, std::move(next));
  return previous ? *previous : LogSink();
}

void setLogLevel(LogLevel minimum) { minimumLevel = static_cast<int>(minimum); }

bool logEnabled(LogLevel level) { return static_cast<int>(level) >= minimumLevel.load(); }

void Logger::write(LogLevel level, std::string_view message) const {
  if (!logEnabled(level)) return;
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(sinkMutex);
    sink = currentSink;
  }
  const LogEntry entry{level, category_, message};
  if (sink) {
    (*sink)(entry);
  } else {
    defaultSink(entry);
  }
}

}  // namespace hx
